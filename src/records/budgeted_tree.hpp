// A tree of generic values built from checked text within a budget. Some
// values a peer wrote must become a tree (a tool call's arguments go to the
// tool as one); as a tree, a text of tiny values costs many times its size
// (a "0," of two bytes is a sixteen-byte value), so the tree is counted as
// it grows and given up once it would pass the budget, before the piece
// that would pass it is allocated.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelorix::records {

// The generic value of one checked value's text (as checked_to_json gives
// it), or none when its tree would take more than `budget` bytes. The count
// is the tree's heap as the standard library lays it out, rounded up: a
// value slot, a boxed text or container, an object member's node, a long
// text's bytes.
std::optional<json> checked_to_json_within(std::string_view value, std::size_t budget);

}  // namespace pelorix::records

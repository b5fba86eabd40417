// Reading stored JSON text columns back into values without ever failing:
// a row with a damaged JSON field is still returned, with an empty object
// in that field and a warning in the log.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace pelorix::store {

// Parses `text` as exactly one strict JSON value (surrounding white space
// allowed) and returns it whatever its type. Text that does not parse logs
// WARN "坏 JSON 字段已兜底: {}" with the parser's message and gives {}.
json store_parse_json_field(std::string_view text);

}  // namespace pelorix::store

// Lenient reading of an outside document (a model's reply, a listing a
// target printed) from its checked text: the few members a reader names are
// found in one walk of their object, everything else is passed over unread,
// and a member of another type than the one asked for counts as absent. No
// tree of the document is built, so a reply of many small values costs no
// more than its text and the members kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/value_view.hpp"

namespace pelorix::records {

// The last member under each of `keys` (repeated keys: the last counts), in
// the order of `keys`; all none when `object` is no object.
template <std::size_t N>
std::array<std::optional<CheckedView>, N> members_of(const CheckedView& object, const std::string_view (&keys)[N]) {
  std::array<std::optional<CheckedView>, N> found;
  if (object.type() != JType::Object) return found;
  object.for_each_member_as_written([&](std::string_view key, const CheckedView& value) {
    for (std::size_t k = 0; k < N; ++k)
      if (key == keys[k]) found[k] = value;
  });
  return found;
}

// The member's value, none unless `object` is an object holding it.
inline std::optional<CheckedView> member_of(const CheckedView& object, std::string_view key) {
  return members_of(object, {key})[0];
}

// A value read as a text, or as a non-negative integer; none for any other
// type (a negative or fractional number, a number written as text).
inline std::optional<std::string> text_of(const std::optional<CheckedView>& v) {
  if (!v || v->type() != JType::String) return std::nullopt;
  return v->str();
}
inline std::optional<std::uint64_t> count_of(const std::optional<CheckedView>& v) {
  if (!v || v->type() != JType::Integer || v->negative()) return std::nullopt;
  return v->magnitude();
}
inline bool is_true(const std::optional<CheckedView>& v) { return v && v->type() == JType::Bool && v->boolean(); }

}  // namespace pelorix::records

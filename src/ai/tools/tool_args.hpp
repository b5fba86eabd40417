// Lenient reading of a tool call's arguments: a member of the wrong JSON
// type counts as absent, booleans are true only for JSON true.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelorix::ai {

// The member's text when `args` is an object and the member a string.
inline std::optional<std::string> tool_arg_str(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON number held as a non-negative integer; 90.5, -1, 1e3 or "5" are absent.
inline std::optional<std::uint64_t> tool_arg_u64(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The string elements of an array member, in order; other elements are
// skipped, and a member that is no array gives none.
inline std::vector<std::string> tool_arg_str_list(const json& args, std::string_view key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The member's text, or the empty text when it is missing or not a string.
inline std::string tool_arg_text(const json& args, std::string_view key) { return tool_arg_str(args, key).value_or(""); }

inline bool tool_arg_true(const json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace pelorix::ai

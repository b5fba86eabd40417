// JSON helpers shared by every area: the value type and a writer that never
// throws on text that is not valid UTF-8 (it is replaced by U+FFFD).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelorix {

using json = nlohmann::json;

// Compact text of `v`; invalid UTF-8 inside strings becomes U+FFFD.
std::string json_dump(const json& v);

// A command result that is already JSON text (see JsonWriter), carried in a
// json value as binary bytes of its own subtype. Only a whole result may be
// one: json_dump and the /rpc envelope place it verbatim; nested inside
// another value it would be written as bytes.
json json_text_value(std::string text);
// The text of such a value; nullopt for every other value.
std::optional<std::string_view> json_text_of(const json& v);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace pelorix

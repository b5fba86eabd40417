// JSON helpers shared by every area: the value type and a writer that never
// throws on text that is not valid UTF-8 (it is replaced by U+FFFD).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelorix {

using json = nlohmann::json;

// Compact text of `v`; invalid UTF-8 inside strings becomes U+FFFD.
std::string json_dump(const json& v);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD (as json_dump
// replaces them, see append_utf8_lossy in base/utf8.hpp).
std::string utf8_lossy(std::string_view s);
// The same, handing back `s` itself when it is valid (a long text is not
// copied).
std::string utf8_lossy(std::string&& s);
inline std::string utf8_lossy(const char* s) { return utf8_lossy(std::string_view(s)); }

}  // namespace pelorix

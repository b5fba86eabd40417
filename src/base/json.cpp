/*
 * Both string_view and rvalue repairs end in append_utf8_lossy; the rvalue one checks validity
 * first, so only invalid text is rebuilt.
 */
#include "base/json.hpp"

#include "base/utf8.hpp"

namespace pelorix {

std::string json_dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

std::string utf8_lossy(std::string&& s) {
  if (utf8_valid(s)) return std::move(s);
  return utf8_lossy(std::string_view(s));
}

}  // namespace pelorix

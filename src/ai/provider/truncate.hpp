// Cutting a text to a byte budget without splitting a character, marked
// with "…" (so a cut text may exceed the budget by the mark's 3 bytes).
#pragma once

#include <string>
#include <string_view>

#include "base/utf8_chars.hpp"

namespace pelorix::ai {

inline std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && utf8_continuation(text[cut])) --cut;
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace pelorix::ai

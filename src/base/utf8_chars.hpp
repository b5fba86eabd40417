// Cuts of UTF-8 text counted in characters (code points), for texts whose
// limits are given in characters rather than bytes. The text is taken as
// valid UTF-8; a cut never splits a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelorix {

inline bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `n` characters of `s` (all of it when it has fewer).
inline std::string_view utf8_head_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    ++i;
    while (i < s.size() && utf8_continuation(s[i])) ++i;
  }
  return s.substr(0, i);
}

// The last `n` characters of `s` (all of it when it has fewer).
inline std::string_view utf8_tail_chars(std::string_view s, std::size_t n) {
  std::size_t i = s.size();
  for (; i > 0 && n > 0; --n) {
    --i;
    while (i > 0 && utf8_continuation(s[i])) --i;
  }
  return s.substr(i);
}

inline std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !utf8_continuation(c);
  return n;
}

}  // namespace pelorix

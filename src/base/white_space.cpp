/*
 * Trims UTF-8 text by whole code points, forward from the front, then backward from the end. Each
 * walk stops at the first sequence that is not a complete space. Results are views into the
 * caller's bytes, which must outlive them.
 */
#include "base/white_space.hpp"

#include <cstdint>

namespace pelorix {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point of `len` bytes at `p`; only well-formed sequences
// of White_Space matter, so anything malformed decodes to a non-space.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  if (len == 2 && (p[0] & 0xE0) == 0xC0) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  // E3 80 80 gives 0x3000: 3 << 12, with both continuation bytes adding 0.
  if (len == 3 && (p[0] & 0xF0) == 0xE0) return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return 0xFFFD;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  // A stray continuation byte counts as one, which decode makes 0xFFFD, so trimming stops.
  return 1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_start_white_space(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = lead_length(p[i]);
    // A sequence cut off by the end is kept, and p[i + j] below stays in bounds.
    if (i + len > s.size()) break;
    for (std::size_t j = 1; j < len; ++j)
      if (!is_continuation(p[i + j])) return s.substr(i);
    if (!is_white_space(decode(p + i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_start_white_space(s);
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(p[start])) --start;
    std::size_t len = end - start;
    // For 61 80 the walk back gives len 2, but 0x61 leads only 1, so the stray 80 stays.
    if (lead_length(p[start]) != len || !is_white_space(decode(p + start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace pelorix

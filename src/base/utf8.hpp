// UTF-8 helpers every area may use: appending a code point, and the strict
// validity test (shortest forms only, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix {

inline constexpr std::uint32_t kReplacementChar = 0xFFFD;

// Appends `cp` (a Unicode scalar value) to `out` as UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

inline bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = cp << 6 | (cc & 0x3Fu);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// `s` made well-formed, handed to emit(std::string_view) piece by piece:
// its well-formed runs as they are, and U+FFFD for each ill-formed
// sequence: a lead byte with fewer continuation bytes than it needs (up to
// the first byte that cannot continue it, which is then read afresh), or a
// byte that starts nothing. The same replacement the JSON writer makes.
template <class Emit>
void utf8_lossy_pieces(std::string_view s, Emit&& emit) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t run = 0;  // start of the well-formed bytes not yet handed on
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Length, and the range of the second byte (which rules out overlong
    // forms, surrogates and what lies past U+10FFFF).
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    std::size_t k = 1;
    while (n && k < n && i + k < s.size()) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
      ++k;
    }
    if (n && k == n) {
      i += n;
      continue;
    }
    if (i > run) emit(s.substr(run, i - run));
    emit(kReplacement);
    i += n ? k : 1;
    run = i;
  }
  if (run < s.size()) emit(s.substr(run));
}

// Appends `s` to `out`, made well-formed as utf8_lossy_pieces says.
inline void append_utf8_lossy(std::string& out, std::string_view s) {
  utf8_lossy_pieces(s, [&out](std::string_view piece) { out.append(piece); });
}

}  // namespace pelorix

// peer_text; see peer_text.hpp.
#include "base/peer_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace pelorix {
namespace {

constexpr std::string_view kCut = "…";

// The length of the valid UTF-8 sequence at the start of `s`, and its code
// point; 0 when the first byte does not begin one.
std::size_t decode_one(std::string_view s, std::uint32_t& cp) {
  std::size_t n = 0;
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    if (utf8_valid(s.substr(0, len))) {
      n = len;
      break;
    }
  }
  if (n == 0) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  cp = n == 1 ? c : n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[k]) & 0x3Fu);
  return n;
}

bool hidden(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string peer_text(std::string_view bytes, std::size_t max_bytes) {
  max_bytes = std::max(max_bytes, kCut.size() + 1);
  std::string out;
  out.reserve(std::min(bytes.size(), max_bytes) + 8);
  // Where the text could end with the mark behind it: a piece boundary.
  std::size_t cut_at = 0;
  while (!bytes.empty() && out.size() <= max_bytes) {
    if (out.size() + kCut.size() <= max_bytes) cut_at = out.size();
    std::uint32_t cp = 0;
    std::size_t n = decode_one(bytes, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[0]));
      n = 1;
    } else if (cp == '\t' || cp == '\n' || cp == '\r') {
      out += ' ';
    } else if (hidden(cp)) {
      out += cp < 0x80 ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  if (bytes.empty() && out.size() <= max_bytes) return out;
  out.resize(cut_at);
  out += kCut;
  return out;
}

}  // namespace pelorix

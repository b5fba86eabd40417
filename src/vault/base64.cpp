/*
 * Turns bytes into padded text and back, three bytes to four symbols, through a 24-bit integer v
 * that holds the first byte in its top bits. Decoding reverses that layout and throws at the first
 * fault, so a caller gets the whole result or nothing. kAlphabet and symbol_value must stay exact
 * inverses of each other.
 */
#include "vault/base64.hpp"

#include <fmt/format.h>

namespace pelorix::vault {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Base64Error(fmt::format("长度 {} 不是 4 的倍数", text.size()));
  std::size_t pad = 0;
  // Looks at the last two characters only; an "=" anywhere else is read as a symbol below and
  // rejected.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t symbols = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int s = 0;
      if (j < symbols) {
        s = symbol_value(text[i + j]);
        if (s < 0) throw Base64Error(fmt::format("偏移 {} 处的字符不是 Base64 字符", i + j));
      }
      // Padding positions shift in zeros to keep the bytes aligned: "QQ==" gives v = 0x410000 and
      // so the one byte 0x41, while "QR==" gives 0x411000 and fails the trailing-bits test.
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
    // The bits after the last whole byte must be zero, else two texts would
    // decode to the same bytes.
    if ((symbols == 2 && (v & 0xFFFF) != 0) || (symbols == 3 && (v & 0xFF) != 0)) {
      throw Base64Error(fmt::format("偏移 {} 处的末尾位不为零", i + symbols - 1));
    }
  }
  return out;
}

}  // namespace pelorix::vault

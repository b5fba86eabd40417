// Base64 (see base64.hpp).
#include "base/base64.hpp"

#include <algorithm>
#include <stdexcept>

namespace pelorix {
namespace {

// Converts between bytes and Base64 text in either alphabet, with or without padding. The `_into`
// functions do the work in a caller's buffer, and the others allocate a string or vector around
// them. Decoding goes over the text twice: first to count symbols and check the length, then to
// convert.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts only the chosen alphabet's last two symbols. Everything else gives -1, "=" included,
// which is how misplaced padding is refused.
int symbol_value(char c, Base64Form form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (form.url_safe ? '-' : '+')) return 62;
  if (c == (form.url_safe ? '_' : '/')) return 63;
  return -1;
}

bool skipped(char c, std::string_view skip) { return skip.find(c) != std::string_view::npos; }

}  // namespace

// Five bytes take 8 characters padded; unpadded they take 4 for the first three bytes and 3 for
// the other two, so 7.
std::size_t base64_encoded_size(std::size_t bytes, Base64Form form) {
  if (form.padded) return (bytes + 2) / 3 * 4;
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out, Base64Form form) {
  if (out.size() != base64_encoded_size(bytes.size(), form))
    throw std::invalid_argument("base64_encode_into: output size does not match");
  const char* alphabet = form.url_safe ? kUrlSafe : kStandard;
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" gives 19, 22, 5 and 46, so
    // "TWFu".
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing low bytes stay zero: "M" gives 19 and 16, so "TQ", then "==" when padded.
  std::uint32_t v = bytes[i] << 16;
  if (rest == 2) v |= bytes[i + 1] << 8;
  out[o++] = alphabet[(v >> 18) & 63];
  out[o++] = alphabet[(v >> 12) & 63];
  if (rest == 2) out[o++] = alphabet[(v >> 6) & 63];
  if (form.padded) {
    out[o++] = '=';
    if (rest == 1) out[o++] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  std::string out(base64_encoded_size(bytes.size(), form), '\0');
  base64_encode_into(bytes, out, form);
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Form form) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

std::size_t base64_decode_into(std::string_view text, std::span<std::uint8_t> out, Base64Form form,
                               std::string_view skip) {
  // The symbols that count, and the padding at their end.
  std::size_t count = 0;
  std::size_t trailing_pad = 0;
  for (char c : text) {
    if (skipped(c, skip)) continue;
    ++count;
    trailing_pad = c == '=' ? trailing_pad + 1 : 0;
  }
  std::size_t pad = 0;
  if (form.padded) {
    if (count % 4 != 0) throw Base64Error("长度 " + std::to_string(count) + " 不是 4 的倍数");
    // At most two "=" count as padding. In "A===" the third stays among the symbols and is refused
    // in the loop.
    pad = std::min<std::size_t>(trailing_pad, 2);
  } else if (count % 4 == 1) {
    // A single symbol left over has 6 bits, too few for a byte.
    throw Base64Error("长度 " + std::to_string(count) + " 不是有效的 Base64 长度");
  }
  const std::size_t symbols = count - pad;  // any "=" among them is refused below
  const std::size_t bytes = symbols * 6 / 8;
  if (out.size() < bytes) throw std::invalid_argument("base64_decode_into: output too small");

  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t seen = 0;
  std::size_t written = 0;
  std::size_t last = 0;  // offset of the last symbol
  // Stops after the last symbol, so valid padding never reaches symbol_value.
  for (std::size_t i = 0; i < text.size() && seen < symbols; ++i) {
    if (skipped(text[i], skip)) continue;
    int s = symbol_value(text[i], form);
    if (s < 0) throw Base64Error("偏移 " + std::to_string(i) + " 处的字符不是 Base64 字符");
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>(acc >> bits);
    }
    // Keeps only the bits not yet written. For "TQ" the 12 bits are 1232: 77 is written and the
    // low four are 0. "TR" leaves 1 and is refused below.
    acc &= (1u << bits) - 1;
    last = i;
    ++seen;
  }
  // The bits after the last whole byte must be zero, else two texts would
  // decode to the same bytes.
  if (acc != 0) throw Base64Error("偏移 " + std::to_string(last) + " 处的末尾位不为零");
  return written;
}

// Allocates for the largest possible result, then shrinks to the bytes written.
std::vector<std::uint8_t> base64_decode(std::string_view text, Base64Form form) {
  std::vector<std::uint8_t> out(base64_decoded_max(text.size()));
  out.resize(base64_decode_into(text, out, form));
  return out;
}

}  // namespace pelorix

// Standard Base64 (RFC 4648 section 4, "=" padding) for the byte values the
// vault keeps in settings. Decoding is strict: a stored value that is not the
// canonical encoding of some bytes is damaged, and treating it as such is
// safer than guessing what it meant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::vault {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes canonical padded Base64. Throws Base64Error (with a short Chinese
// description of the first fault) on a bad symbol, a length that is not a
// multiple of four, misplaced padding or non-zero unused trailing bits.
std::vector<std::uint8_t> base64_decode(std::string_view text);

struct Base64Error : std::exception {
  explicit Base64Error(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

}  // namespace pelorix::vault

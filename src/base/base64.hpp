// Base64 (RFC 4648): the standard alphabet or the URL-safe one, with "="
// padding or without. Decoding is strict: a text that is not the canonical
// encoding of some bytes (a foreign symbol, a wrong length, misplaced
// padding, non-zero unused trailing bits) is refused, since two texts must
// never stand for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix {

struct Base64Form {
  bool url_safe = false;  // "-" and "_" in the place of "+" and "/"
  bool padded = true;
};
inline constexpr Base64Form kBase64Standard{};
inline constexpr Base64Form kBase64Unpadded{false, false};
inline constexpr Base64Form kBase64UrlUnpadded{true, false};

// A decoding fault, with a short Chinese description of the first one.
struct Base64Error : std::exception {
  explicit Base64Error(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

std::size_t base64_encoded_size(std::size_t bytes, Base64Form form = kBase64Standard);
// Writes the text into `out`, which must be exactly base64_encoded_size
// long; for callers that keep the text in a buffer of their own (a secret's).
void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out,
                        Base64Form form = kBase64Standard);
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form = kBase64Standard);
std::string base64_encode(std::string_view bytes, Base64Form form = kBase64Standard);

// The most bytes a text of `chars` characters can decode to.
constexpr std::size_t base64_decoded_max(std::size_t chars) { return chars / 4 * 3 + 2; }
// Decodes `text` into `out` (at least base64_decoded_max(text.size()) long)
// and returns how many bytes it wrote. Characters in `skip` are passed over
// wherever they stand (offsets in errors still count them). Throws
// Base64Error.
std::size_t base64_decode_into(std::string_view text, std::span<std::uint8_t> out,
                               Base64Form form = kBase64Standard, std::string_view skip = {});
std::vector<std::uint8_t> base64_decode(std::string_view text, Base64Form form = kBase64Standard);

}  // namespace pelorix

/*
 * Turns text from a client into names fit for a path and a header. Ids are accepted or rejected as
 * they stand, while file names are rewritten until usable. The header encoder works byte by byte,
 * so it needs no character boundaries.
 */
#include "server/blob_names.hpp"

#include "base/white_space.hpp"

namespace pelorix {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// C0 and DEL are single bytes; C1 (U+0080-U+009F) is 0xC2 then 0x80-0x9F.
std::string replace_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      out += '_';
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The longest prefix of at most `chars` characters and `bytes` bytes that
// ends on a character boundary.
std::string_view cut_name(std::string_view s, std::size_t chars, std::size_t bytes) {
  std::size_t end = 0, count = 0;
  while (end < s.size()) {
    std::size_t next = end + 1;
    while (next < s.size() && is_continuation(static_cast<unsigned char>(s[next]))) ++next;
    // Both limits are tested before the character is taken: with three-byte characters, 85 fill
    // 255 bytes and the next would end at 258, so it is left out whole.
    if (count == chars || next > bytes) break;
    end = next;
    ++count;
  }
  return s.substr(0, end);
}

}  // namespace

bool is_valid_blob_id(std::string_view id) {
  if (id.size() != 26) return false;
  for (char c : id)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

std::string sanitize_blob_name(std::string_view name) {
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  // Trimming comes first so that a tab or newline at either end vanishes instead of becoming "_".
  std::string clean = replace_controls(trim_white_space(name));
  std::string_view rest = clean;
  // A name of dots alone finds npos, which min turns into the full length, so ".." ends up empty
  // and becomes "blob".
  rest.remove_prefix(std::min(rest.find_first_not_of('.'), rest.size()));
  rest = trim_white_space(rest);
  if (rest.empty()) return "blob";
  return std::string(cut_name(rest, kBlobNameChars, kBlobNameBytes));
}

std::string blob_content_disposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  for (char c : name) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Unsigned, because a negative char would index outside kHex; byte 0xE9 gives "%E9".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace pelorix

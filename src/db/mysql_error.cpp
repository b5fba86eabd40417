#include "db/mysql_error.hpp"

#include <mysql.h>

#include <cstdio>

#include "base/utf8.hpp"

namespace pelorix::db {
namespace {

constexpr std::size_t kPeerTextBytes = 300;

// The length of the UTF-8 character at the front of `s`, or 0 when it is not one.
std::size_t utf8_char_length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size() || !utf8_valid(s.substr(0, n))) return 0;
  return n;
}

}  // namespace

std::string mysql_peer_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    std::size_t n = utf8_char_length(bytes);
    std::string piece;
    auto c = static_cast<unsigned char>(bytes[0]);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f)) ||
        (n == 2 && c == 0xc2 && static_cast<unsigned char>(bytes[1]) < 0xa0)) {  // C0, DEL, C1
      char hex[8];
      for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(bytes[i]));
        piece += hex;
      }
      n = std::max<std::size_t>(n, 1);
    } else {
      piece.assign(bytes.substr(0, n));
    }
    if (out.size() + piece.size() > kPeerTextBytes - 3) {
      out += "…";
      break;
    }
    out += piece;
    bytes.remove_prefix(n);
  }
  return out;
}

std::string mysql_failure_text(MYSQL_STMT* st, MYSQL* m, std::string_view fallback) {
  unsigned code = st ? mysql_stmt_errno(st) : 0;
  const char* text = code ? mysql_stmt_error(st) : nullptr;
  if (!code && m && mysql_errno(m)) {
    code = mysql_errno(m);
    text = mysql_error(m);
  }
  if (!code || !text || !*text) return std::string(fallback);
  return mysql_peer_text(text) + " (" + std::to_string(code) + ")";
}

}  // namespace pelorix::db

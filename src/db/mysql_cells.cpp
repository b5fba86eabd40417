/*
 * Turns one MySQL value into a JSON cell according to the column's type. The overload for an
 * rvalue string moves valid text straight into the cell and passes everything else to the view
 * overload, which holds the full type switch. Numbers that do not parse fall back to text or null,
 * and bytes that are not UTF-8 become hex.
 */
#include "db/mysql_cells.hpp"

#include <mysql.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.hpp"

namespace pelorix::db {
namespace {

json bytes_cell(std::string_view b) {
  if (utf8_valid(b)) return std::string(b);
  static const char* digits = "0123456789abcdef";
  std::string hex = "0x";
  // Unsigned char keeps bytes from 0x80 up from becoming a negative index; the bytes ff 0a give
  // "0xff0a".
  for (unsigned char c : b) hex += digits[c >> 4], hex += digits[c & 15];
  return hex;
}

template <class T>
json integer_cell(std::string_view t) {
  T v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be one number in range; "12a" or an overflowing value stays a string
  // instead of being cut short.
  if (ec != std::errc() || p != t.data() + t.size()) return std::string(t);
  return v;
}

// "0000-00-00 00:00:00" counts as zero, "2024-00-00" does not because of the 2, and an empty text
// does not either.
bool zero_date(std::string_view t) {
  for (char c : t)
    if (c != '0' && c != '-' && c != ':' && c != ' ' && c != '.') return false;
  return !t.empty();
}

// Whether the column's values are shown as their own text (or its hex).
bool text_column(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_NULL:
      return false;
    // DECIMAL and TIME land here too, as they stay text. A type given its own conversion in
    // mysql_cell must be listed above, or the moving overload would bypass that conversion.
    default:
      return true;
  }
}

}  // namespace

json mysql_cell(const MYSQL_FIELD& f, std::string&& t) {
  if (text_column(f) && utf8_valid(t)) return std::move(t);
  return mysql_cell(f, std::string_view(t));
}

json mysql_cell(const MYSQL_FIELD& f, std::string_view t) {
  const bool is_unsigned = f.flags & UNSIGNED_FLAG;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // BIGINT UNSIGNED reaches 18446744073709551615, which a signed parse would reject and leave
      // as a string.
      return is_unsigned ? integer_cell<std::uint64_t>(t) : integer_cell<std::int64_t>(t);
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      std::string s(t);
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      if (end == s.c_str() || !std::isfinite(v)) return nullptr;
      return v;
    }
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return std::string(t);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      if (zero_date(t)) return nullptr;
      return std::string(t);
    case MYSQL_TYPE_TIME:
      return std::string(t);
    case MYSQL_TYPE_BIT: {
      std::uint64_t v = 0;
      // The first byte is the most significant: 01 02 becomes 1 << 8 | 2 = 258.
      for (unsigned char c : t) v = v << 8 | c;
      if (f.length == 1) return v != 0;
      return v;
    }
    case MYSQL_TYPE_NULL:
      return nullptr;
    default:
      break;
  }
  // Strings, ENUM, SET, JSON, TEXT and the binary types: text arrives as
  // utf8mb4, so only binary values can fail the UTF-8 test and turn to hex.
  return bytes_cell(t);
}

}  // namespace pelorix::db

// Typed console cells by the column type the server reports.
#include "db/mysql_cells.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

namespace pelorix::db {
namespace {

// Zero-fills the metadata first, so a case sets just the type, flags, length and charset it
// depends on and the pointers stay null.
MYSQL_FIELD field(enum_field_types type, unsigned flags = 0, unsigned long length = 0, unsigned charset = 45) {
  MYSQL_FIELD f{};
  f.type = type;
  f.flags = flags;
  f.length = length;
  f.charsetnr = charset;
  return f;
}

// Numbers keep their full range, up to 18446744073709551615, while a decimal stays text so that
// 12.50 keeps its last zero. NaN has no JSON form and becomes null, as does the zero date, but a
// zero time is a real value. BIT bytes are read high byte first: 01 02 gives 1 * 256 + 2 = 258,
// and a one-bit column gives a boolean.
TEST(MysqlCells, EachColumnTypeRendersAsWhatItHolds) {
  struct Case {
    MYSQL_FIELD f;
    // Cases with a NUL byte pass an explicit length, since a plain literal would end there.
    std::string text;
    json cell;
  } cases[] = {
      {field(MYSQL_TYPE_LONG), "-5", -5},
      {field(MYSQL_TYPE_LONG, UNSIGNED_FLAG), "4294967295", 4294967295ull},
      {field(MYSQL_TYPE_TINY, UNSIGNED_FLAG), "200", 200},
      {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG), "18446744073709551615", 18446744073709551615ull},
      {field(MYSQL_TYPE_DOUBLE), "1.5", 1.5},
      {field(MYSQL_TYPE_DOUBLE), "nan", nullptr},
      {field(MYSQL_TYPE_NEWDECIMAL), "12.50", "12.50"},
      {field(MYSQL_TYPE_DATETIME), "2024-01-02 03:04:05", "2024-01-02 03:04:05"},
      {field(MYSQL_TYPE_DATE), "0000-00-00", nullptr},
      {field(MYSQL_TYPE_TIME), "00:00:00", "00:00:00"},
      {field(MYSQL_TYPE_YEAR, UNSIGNED_FLAG), "2024", 2024},
      {field(MYSQL_TYPE_BIT, UNSIGNED_FLAG, 1), std::string(1, '\1'), true},
      {field(MYSQL_TYPE_BIT, UNSIGNED_FLAG, 16), std::string("\x01\x02", 2), 258},
      {field(MYSQL_TYPE_BLOB, BINARY_FLAG, 0, 63), std::string("\x00\xff", 2), "0x00ff"},
      {field(MYSQL_TYPE_BLOB, BINARY_FLAG, 0, 63), "plain", "plain"},
      {field(MYSQL_TYPE_VAR_STRING), "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {field(MYSQL_TYPE_JSON), "{\"k\":1}", "{\"k\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_cell(c.f, c.text), c.cell) << c.f.type << " " << c.text;
}

}  // namespace
}  // namespace pelorix::db

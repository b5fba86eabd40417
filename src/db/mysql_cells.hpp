// How one value of a MySQL result becomes a JSON cell in the console:
// typed, so the console shows what the column holds. Integers (signed and
// unsigned) and YEAR are integers, FLOAT and DOUBLE numbers (NaN and
// infinities null), DECIMAL a string, dates and times their MySQL text (a
// zero date null), JSON and other text a string, BIT(1) a boolean and wider
// BIT an integer, binary values UTF-8 text when they are valid UTF-8 and
// "0x…" hex otherwise. SQL NULL is always null.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

typedef struct st_mysql_field MYSQL_FIELD;

namespace pelorix::db {

// `text` is the value as the client converts it into a string buffer (for
// BIT and binary columns: the raw bytes).
json mysql_cell(const MYSQL_FIELD& field, std::string_view text);
// The same, moving a text that stays text into the cell.
json mysql_cell(const MYSQL_FIELD& field, std::string&& text);

}  // namespace pelorix::db

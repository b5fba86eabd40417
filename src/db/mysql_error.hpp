// What a failed MySQL exchange says to the user: the client library's text
// (which may quote what a server sent) as printable UTF-8 of a few hundred
// bytes at most, with its error number, behind our own words for what
// failed.
#pragma once

#include <string>
#include <string_view>

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace pelorix::db {

// The client's own text for the last failure on `st` (or, when the
// statement holds none, on its connection), as "text (errno)", printable;
// `fallback` when neither holds one, so a failure never reads as "".
std::string mysql_failure_text(MYSQL_STMT* st, MYSQL* m, std::string_view fallback);

}  // namespace pelorix::db

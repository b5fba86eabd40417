/*
 * Words a MySQL failure by asking the statement first and the connection only if the statement has
 * no error number; an empty text yields the fallback without a number.
 */
#include "db/mysql_error.hpp"

#include <mysql.h>

#include "base/peer_text.hpp"

namespace pelorix::db {

std::string mysql_failure_text(MYSQL_STMT* st, MYSQL* m, std::string_view fallback) {
  unsigned code = st ? mysql_stmt_errno(st) : 0;
  const char* text = code ? mysql_stmt_error(st) : nullptr;
  if (!code && m && mysql_errno(m)) {
    code = mysql_errno(m);
    text = mysql_error(m);
  }
  if (!code || !text || !*text) return std::string(fallback);
  return peer_text(text) + " (" + std::to_string(code) + ")";
}

}  // namespace pelorix::db

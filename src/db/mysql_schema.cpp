/*
 * Reads a schema's table names, or one table's columns and indexes, from information_schema
 * through mysql_catalogue, and shapes the text cells into strings or JSON. Schema and table names
 * travel as bound parameters, in the order of the question marks in each statement. Describing a
 * table runs two catalogue statements one after the other, each with its own `limit` and its own
 * borrowed connection, so the call can take up to about twice `limit`, and a table altered in
 * between can show columns and indexes of different moments.
 */
#include "db/mysql_schema.hpp"

#include "db/mysql_query.hpp"
#include "base/error.hpp"

namespace pelorix::db {
namespace {

const char* const kTablesSql =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = ? ORDER BY table_name";
const char* const kColumnsSql =
    "SELECT column_name, data_type, is_nullable, column_key, column_default, extra\n"
    "         FROM information_schema.columns WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position";
const char* const kIndexesSql =
    "SELECT index_name, non_unique, seq_in_index, column_name\n"
    "         FROM information_schema.statistics WHERE table_schema = ? AND table_name = ? ORDER BY index_name, "
    "seq_in_index";

json text_or(const std::optional<std::string>& v, json fallback) { return v ? json(*v) : std::move(fallback); }

// The whole cell must be a number: "12" gives 12, while "12x" stops with `used` 2 of 3 and gives
// `fallback`, as do NULL, empty text and a value out of range, where stoll throws.
std::int64_t integer_or(const std::optional<std::string>& v, std::int64_t fallback) {
  if (!v) return fallback;
  try {
    std::size_t used = 0;
    long long n = std::stoll(*v, &used);
    return used == v->size() ? n : fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// Counts bytes, 1 to 64, and takes ASCII only, so a name with accented or Chinese letters is
// refused.
bool is_valid_identifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
      return false;
  return true;
}

awaitable<std::vector<std::string>> mysql_list_tables(std::shared_ptr<MysqlPool> pool, std::string schema,
                                                      std::chrono::milliseconds limit) {
  auto read = mysql_catalogue(std::move(pool), kTablesSql, {std::move(schema)}, "读取表列表", limit);
  auto rows = co_await std::move(read);
  std::vector<std::string> names;
  for (const auto& r : rows)
    if (!r.empty()) names.push_back(r[0].value_or(""));
  co_return names;
}

awaitable<json> mysql_describe_table(std::shared_ptr<MysqlPool> pool, std::string schema, std::string table,
                                     std::chrono::milliseconds limit) {
  if (!is_valid_identifier(schema) || !is_valid_identifier(table))
    throw AppError(ErrorKind::BadParam, "表名/库名包含非法字符");
  // Catalogue labels are upper case on some servers: columns are read by
  // position, in the order the statements name them.
  auto read_cols = mysql_catalogue(pool, kColumnsSql, {schema, table}, "读取表结构", limit);
  auto cols = co_await std::move(read_cols);
  auto read_idx = mysql_catalogue(pool, kIndexesSql, {schema, table}, "读取表索引", limit);
  auto idx = co_await std::move(read_idx);
  json columns = json::array(), indexes = json::array();
  for (const auto& r : cols) {
    if (r.size() < 6) continue;
    // A JSON null default covers both a column without a default and one whose default is NULL.
    columns.push_back({{"name", r[0].value_or("")},
                       {"type", r[1].value_or("")},
                       {"nullable", r[2] && *r[2] == "YES"},
                       {"key", r[3].value_or("")},
                       {"default", text_or(r[4], nullptr)},
                       {"extra", r[5].value_or("")}});
  }
  for (const auto& r : idx) {
    if (r.size() < 4) continue;
    // One entry per indexed column: an index over two columns gives two entries of the same name,
    // `seq` 1 and 2. An unreadable non_unique counts as 1, hence not unique.
    indexes.push_back({{"name", r[0].value_or("")},
                       {"unique", integer_or(r[1], 1) == 0},
                       {"column", r[3].value_or("")},
                       {"seq", integer_or(r[2], 0)}});
  }
  co_return json{{"columns", std::move(columns)}, {"indexes", std::move(indexes)}};
}

}  // namespace pelorix::db

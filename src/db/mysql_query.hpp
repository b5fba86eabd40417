// Statements on a MySQL console connection: the user's SQL with its time
// limit and row cap (QueryResult), the catalogue statements of schema
// browsing, and opening the pool. Each statement runs as one prepared
// statement on a connection borrowed for it alone, on the remote-calls pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql_pool.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::db {

inline constexpr std::size_t kQueryRowCap = 5000;

// Plain: the statement alone, as the user's console runs it. ReadOnly: the
// statement between START TRANSACTION READ ONLY and ROLLBACK on the same
// connection, so the server itself refuses any write the statement makes
// (a function or a CTE the text gives no sign of).
enum class QueryTxn { Plain, ReadOnly };

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<json> rows;  // each a JSON array of cells
  std::uint64_t rows_affected = 0;  // 0 for a statement that returns rows
  std::uint64_t duration_ms = 0;
  bool truncated = false;
  std::optional<std::string> error;
};

// {columns, rows, rowsAffected, durationMs, truncated, error}
json to_json(const QueryResult& r);

// Opens the pool and lends its first connection once (connect, login,
// database) before the 10 s deadline: Internal "MySQL 连接失败: {}".
awaitable<std::shared_ptr<MysqlPool>> mysql_connect(MysqlParams params);

// Runs `sql` unchanged. A statement that fails is a normal result with
// `error`; the time limit (which includes the wait for a connection) is
// Timeout "SQL 超时（{}s）". A statement given up at the limit is ended on
// the server (KILL QUERY on a connection of its own) and its connection is
// discarded, so a transaction it opened never reaches a later borrower.
// At most `cap` rows come back, `truncated` marking a cut: rows are read
// as they arrive and reading stops one row past the cap, the rest of the
// result ended on the server by closing that connection (a later call opens
// another), so a huge result costs no more than the cap.
awaitable<QueryResult> mysql_run_query(std::shared_ptr<MysqlPool> pool, std::string sql,
                                       std::chrono::milliseconds limit, std::size_t cap = kQueryRowCap,
                                       QueryTxn txn = QueryTxn::Plain);

// The rows of a catalogue statement with text parameters bound; cells as
// raw text (null for SQL NULL). Internal with the client's text alone;
// with a `limit`, Timeout "SQL 超时（{}s）" when it passes first (the
// connection is then discarded).
awaitable<std::vector<std::vector<std::optional<std::string>>>> mysql_catalogue(
    std::shared_ptr<MysqlPool> pool, std::string sql, std::vector<std::string> params,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace pelorix::db

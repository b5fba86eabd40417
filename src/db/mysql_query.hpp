// Statements on a MySQL console connection: the user's SQL with its time
// limit and caps (QueryResult), the catalogue statements of schema
// browsing, and opening the pool. Each statement runs as one prepared
// statement on a connection borrowed for it alone, as a mysql_job
// (db/mysql_job.hpp); its rows become JSON there too, on the job's thread,
// never on the caller's loop.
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
// What one reply may hold: cells counted as their text plus kCellCost each
// (about what a cell costs beyond its text). A result past it is cut like
// one past the row cap; a catalogue listing past it fails.
inline constexpr std::size_t kReplyCellBytes = 64u << 20;
inline constexpr std::size_t kCellCost = 64;
// A result of more columns fails; so does one whose column descriptions
// take more than kMetadataBytes on the wire.
inline constexpr std::size_t kMaxColumns = 4096;
inline constexpr std::size_t kMetadataBytes = 4u << 20;
// Schema listings, and the wait for a console's connections to close.
inline constexpr std::chrono::milliseconds kCatalogueLimit{30000};
inline constexpr std::chrono::milliseconds kDisconnectLimit{30000};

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

// {columns, rows, rowsAffected, durationMs, truncated, error}; the rows are
// moved, not copied (the caller may be a connection loop).
json to_json(QueryResult&& r);

// Opens the pool and lends its first connection once (connect, login,
// database) before the 10 s deadline: Internal "MySQL 连接失败: {}".
awaitable<std::shared_ptr<MysqlPool>> mysql_connect(MysqlParams params);

// Runs `sql` unchanged. A statement that fails, or whose result ends
// before its last row or holds a malformed row, is a normal result with
// `error` ("{client text} ({errno})", or our own words, never empty); the time
// limit (which includes the wait for a connection) is Timeout
// "SQL 超时（{}s）". A statement given up at the limit is ended on our side
// at once (its connection is discarded, so a transaction it opened never
// reaches a later borrower) and on the server (KILL QUERY on a connection
// of its own). At most `cap` rows and kReplyCellBytes of cells come back,
// `truncated` marking a cut (a row too large for the room left is a cut
// there too, noticed while it arrives): rows are read as they arrive and reading stops at the
// first row past a cap, the rest of the result ended by closing that
// connection (a later call opens another), so a huge result costs no more
// than the caps. A connection that read a large row is closed rather than
// kept idle, so its buffer goes with it.
awaitable<QueryResult> mysql_run_query(std::shared_ptr<MysqlPool> pool, std::string sql,
                                       std::chrono::milliseconds limit, std::size_t cap = kQueryRowCap,
                                       QueryTxn txn = QueryTxn::Plain);

// The rows of a catalogue statement with text parameters bound; cells as
// raw text (null for SQL NULL). `what` names the listing in its errors:
// Internal "{what}失败: {client text}", Timeout "{what}超时（{}s）" when
// `limit` passes first (the connection is then discarded).
awaitable<std::vector<std::vector<std::optional<std::string>>>> mysql_catalogue(
    std::shared_ptr<MysqlPool> pool, std::string sql, std::vector<std::string> params, std::string what,
    std::chrono::milliseconds limit = kCatalogueLimit);

// Closes a console's pool (MysqlPool::close) within kDisconnectLimit:
// Timeout "断开 MySQL 连接超时（30s）" when connections are still out then.
awaitable<void> mysql_close(std::shared_ptr<MysqlPool> pool);

}  // namespace pelorix::db

#include "db/mysql_query.hpp"

#include <mysql.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "db/mysql_cells.hpp"
#include "db/mysql_error.hpp"
#include "db/mysql_job.hpp"
#include "base/error.hpp"
#include "base/spawn.hpp"

namespace pelorix::db {
namespace {

using Clock = std::chrono::steady_clock;
using Cells = std::vector<std::optional<std::string>>;
// Ending a given-up statement on the server is worth this long at most.
constexpr auto kKillLimit = std::chrono::seconds(5);
// A connection that read a row of this much is closed after its statement:
// the client keeps its largest packet's buffer for the connection's life.
constexpr std::size_t kKeepBufferBytes = 1u << 20;

struct Statement {
  explicit Statement(MYSQL* m) : s(mysql_stmt_init(m)), m(m) {
    if (!s) throw MysqlError(mysql_failure_text(nullptr, m, "内存不足"));
  }
  ~Statement() {
    if (meta) mysql_free_result(meta);
    mysql_stmt_close(s);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  [[noreturn]] void fail(std::string_view fallback) { throw MysqlError(mysql_failure_text(s, m, fallback)); }
  MYSQL_STMT* s;
  MYSQL* m;
  MYSQL_RES* meta = nullptr;
};

// Where a statement's rows go, one at a time as they are read: a row's
// cells (null for SQL NULL), with the columns' descriptions. False stops
// reading (the rest of the result is abandoned).
using RowSink = std::function<bool(const std::vector<MYSQL_FIELD>& fields, Cells&& row)>;
// How many more bytes of rows the sink can take.
using RowRoom = std::function<std::size_t()>;

// What a row costs on the wire beyond its cells' bytes is small; this much
// past the room covers it.
constexpr std::size_t kRowSlack = 1u << 20;

struct Ended {
  std::vector<std::string> names;
  std::uint64_t affected = 0;  // 0 for a statement that returns rows
  bool cut = false;            // reading stopped with rows perhaps left unread
  bool oversized_row = false;  // ... because a row was larger than the room left
};

// Reading a column's value into a buffer of its declared width, up to this
// much; a longer value is fetched on its own.
constexpr unsigned long kCellBuffer = 64 << 10;

// Ends the result still streaming to `m` by closing its socket: the client
// would otherwise read (and throw away) every remaining row before the
// connection could be used or closed, and the server would go on producing
// them. The server stops at its next write; the connection is not used again.
void abandon_result(MysqlLease& lease) {
  int fd = static_cast<int>(mysql_get_socket(lease.get()));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  lease.discard(kReplyCellBytes);
}

// A failure of the statement's exchange, in the words of what stopped it.
[[noreturn]] void exchange_failed(Statement& st, const MysqlWatch& watch, std::string_view fallback) {
  if (watch.stopped() == WatchStop::Bytes)
    throw MysqlError("结果的列描述过大（超过 " + std::to_string(kMetadataBytes >> 20) + " MiB）");
  st.fail(fallback);
}

// Prepares, binds `params` as text, executes and hands the rows to `sink`
// as the client's text form of each value, one at a time off the connection
// (the client holds no result of its own). MysqlError with the client's
// text, or ours, when the statement fails, its result ends early or holds
// a malformed row, or its columns pass kMaxColumns or kMetadataBytes; the
// lease is then discarded where the connection cannot be trusted again.
Ended run_statement(MysqlLease& lease, MysqlWatch& watch, const std::string& sql,
                    const std::vector<std::string>& params, const RowSink& sink, const RowRoom& room) {
  MYSQL* m = lease.get();
  Statement st(m);
  watch.allow_bytes(m, kMetadataBytes);
  if (mysql_stmt_prepare(st.s, sql.data(), sql.size()) != 0) exchange_failed(st, watch, "语句准备失败");
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> in_len(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    in[i] = {};
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(params[i].data());
    in[i].buffer_length = params[i].size();
    in_len[i] = params[i].size();
    in[i].length = &in_len[i];
  }
  if (!params.empty() && mysql_stmt_bind_param(st.s, in.data()) != 0) st.fail("参数绑定失败");
  watch.allow_bytes(m, kMetadataBytes);
  if (mysql_stmt_execute(st.s) != 0) exchange_failed(st, watch, "语句执行失败");
  watch.allow_bytes(m, std::nullopt);
  Ended out;
  st.meta = mysql_stmt_result_metadata(st.s);
  if (!st.meta) {
    out.affected = mysql_stmt_affected_rows(st.s);
    return out;
  }
  unsigned n = mysql_num_fields(st.meta);
  if (n > kMaxColumns) {
    abandon_result(lease);
    throw MysqlError("结果列数过多（" + std::to_string(n) + " 列，上限 " + std::to_string(kMaxColumns) + "）");
  }
  MYSQL_FIELD* described = mysql_fetch_fields(st.meta);
  std::vector<MYSQL_FIELD> fields(described, described + n);  // copied while the metadata lives
  std::vector<MYSQL_BIND> bind(n);
  std::vector<std::string> buf(n);
  std::vector<unsigned long> len(n);
  std::vector<my_bool> null(n), err(n);
  for (unsigned i = 0; i < n; ++i) {
    out.names.emplace_back(fields[i].name, fields[i].name_length);
    buf[i].resize(std::clamp<unsigned long>(fields[i].length, 64, kCellBuffer) + 1);
    bind[i] = {};
    bind[i].buffer_type = MYSQL_TYPE_STRING;
    bind[i].buffer = buf[i].data();
    bind[i].buffer_length = buf[i].size();
    bind[i].length = &len[i];
    bind[i].is_null = &null[i];
    bind[i].error = &err[i];
  }
  if (mysql_stmt_bind_result(st.s, bind.data()) != 0) st.fail("结果绑定失败");
  for (;;) {
    // A row larger than what is left of the reply's room ends there: at a
    // wait past the room, or at the packet limit (which the client gives up
    // on as on a lost connection; its read buffer, grown to the room or
    // past it for this row, tells the two apart).
    const std::size_t left = room();
    const unsigned long buffered = m->net.max_packet;
    watch.allow_bytes(m, left + kRowSlack);
    int rc = mysql_stmt_fetch(st.s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
      lease.discard(kReplyCellBytes);
      if (watch.stopped() == WatchStop::Bytes || (m->net.max_packet > buffered && m->net.max_packet >= left)) {
        out.cut = out.oversized_row = true;
        break;
      }
      st.fail("结果在最后一行之前中断");
    }
    Cells row(n);
    std::size_t row_bytes = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (null[i]) continue;
      row_bytes += len[i];
      if (len[i] > buf[i].size()) {  // longer than the buffer: fetch it whole
        std::string whole(len[i], '\0');
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = whole.data();
        one.buffer_length = whole.size();
        if (mysql_stmt_fetch_column(st.s, &one, i, 0) != 0) {
          lease.discard(kReplyCellBytes);
          st.fail("读取单元格失败");
        }
        row[i] = std::move(whole);
      } else {
        row[i] = std::string(buf[i].data(), len[i]);
      }
    }
    if (row_bytes > kKeepBufferBytes) lease.discard(row_bytes);
    if (!sink(fields, std::move(row))) {
      out.cut = true;
      abandon_result(lease);
      break;
    }
  }
  return out;
}

// A statement of the text protocol, for the transaction's fences.
void run_text(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw MysqlError(mysql_failure_text(nullptr, m, "语句执行失败"));
}

// The statement inside START TRANSACTION READ ONLY … ROLLBACK. A connection
// whose ROLLBACK fails may still hold the transaction: it is not lent again.
// One whose result was cut is closed instead, which ends the transaction.
Ended run_read_only(MysqlLease& lease, MysqlWatch& watch, const std::string& sql, const RowSink& sink,
                    const RowRoom& room) {
  run_text(lease.get(), "START TRANSACTION READ ONLY");
  auto roll_back = [&] {
    try {
      run_text(lease.get(), "ROLLBACK");
    } catch (const MysqlError&) {
      lease.discard();
    }
  };
  try {
    Ended ended = run_statement(lease, watch, sql, {}, sink, room);
    if (!ended.cut) roll_back();
    return ended;
  } catch (...) {
    roll_back();
    throw;
  }
}

// The cost of one cell against kReplyCellBytes.
std::size_t cell_cost(const std::optional<std::string>& cell) { return kCellCost + (cell ? cell->size() : 0); }

// The rows of a console query, made JSON as they are read (on the job's
// thread): stops one row past `cap`, or at the row that would pass
// kReplyCellBytes.
struct QueryRows {
  std::size_t cap;
  std::vector<json> rows;
  std::size_t bytes = 0;
  bool full = false;  // a row was refused: the result is longer than the reply

  bool take(const std::vector<MYSQL_FIELD>& fields, Cells&& row) {
    std::size_t cost = 0;
    for (const auto& c : row) cost += cell_cost(c);
    if (rows.size() == cap || bytes + cost > kReplyCellBytes) {
      full = true;
      return false;
    }
    bytes += cost;
    json cells = json::array();
    cells.get_ref<json::array_t&>().reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
      cells.push_back(row[i] ? mysql_cell(fields[i], std::move(*row[i])) : json(nullptr));
    rows.push_back(std::move(cells));
    return true;
  }
};

// What a query's job hands back.
struct Read {
  Ended ended;
  QueryRows rows;
};

// What a catalogue statement's job gathers.
struct Listing {
  std::vector<Cells> rows;
  std::size_t bytes = 0;
};

AppError timed_out(std::string_view what, std::chrono::milliseconds limit) {
  return AppError(ErrorKind::Timeout, std::string(what) + "超时（" + std::to_string(limit.count() / 1000) + "s）");
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Ends the statement of the server-side connection `id` there, on a
// connection of its own, as a job of the same console.
awaitable<void> kill_query(std::shared_ptr<MysqlPool> pool, unsigned long id) {
  auto job = mysql_job(std::move(pool), Clock::now() + kKillLimit, [id](MysqlLease& lease, MysqlWatch&) {
    lease.discard();
    std::string kill = "KILL QUERY " + std::to_string(id);
    mysql_real_query(lease.get(), kill.data(), kill.size());
    return true;
  });
  try {
    co_await std::move(job);
  } catch (const MysqlError&) {
  }
}

}  // namespace

json to_json(QueryResult&& r) {
  json error = r.error ? json(std::move(*r.error)) : json(nullptr);
  json out = json::object();
  out["columns"] = std::move(r.columns);
  out["rows"] = json::array_t(std::move(r.rows));
  out["rowsAffected"] = r.rows_affected;
  out["durationMs"] = r.duration_ms;
  out["truncated"] = r.truncated;
  out["error"] = std::move(error);
  return out;
}

awaitable<std::shared_ptr<MysqlPool>> mysql_connect(MysqlParams params) {
  auto pool = std::make_shared<MysqlPool>(std::move(params));
  const auto limit = pool->settings().acquire_timeout;
  auto job = mysql_job(pool, Clock::now() + limit, [](MysqlLease&, MysqlWatch&) { return true; });
  std::string failure;
  try {
    auto opened = co_await std::move(job);
    if (!opened) failure = "连接超时（" + std::to_string(limit.count() / 1000) + "s）";
  } catch (const MysqlError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError(ErrorKind::Internal, "MySQL 连接失败: " + failure);
  co_return pool;
}

awaitable<QueryResult> mysql_run_query(std::shared_ptr<MysqlPool> pool, std::string sql,
                                       std::chrono::milliseconds limit, std::size_t cap, QueryTxn txn) {
  auto start = Clock::now();
  // The server-side id of the connection running the statement, so a
  // statement given up at the limit can be ended there.
  auto running = std::make_shared<std::atomic<unsigned long>>(0);
  auto job = mysql_job(pool, start + limit, [running, sql = std::move(sql), txn, cap](MysqlLease& lease, MysqlWatch& watch) {
    running->store(mysql_thread_id(lease.get()));
    Read read{{}, QueryRows{cap, {}}};
    RowSink sink = [&read](const std::vector<MYSQL_FIELD>& fields, Cells&& row) {
      return read.rows.take(fields, std::move(row));
    };
    RowRoom room = [&read] { return kReplyCellBytes - read.rows.bytes; };
    read.ended = txn == QueryTxn::ReadOnly ? run_read_only(lease, watch, sql, sink, room)
                                           : run_statement(lease, watch, sql, {}, sink, room);
    running->store(0);
    return read;
  });
  QueryResult r;
  std::optional<Read> read;
  try {
    read = co_await std::move(job);
  } catch (const MysqlError& e) {
    r.error = e.what();
    r.duration_ms = elapsed_ms(start);
    co_return r;
  }
  if (!read) {
    if (unsigned long id = running->load()) {
      auto ex = co_await asio::this_coro::executor;
      spawn_detached(ex, kill_query(pool, id));
    }
    throw timed_out("SQL ", limit);
  }
  r.truncated = read->rows.full || read->ended.oversized_row;
  if (!read->rows.rows.empty() || r.truncated) r.columns = std::move(read->ended.names);
  r.rows = std::move(read->rows.rows);
  r.rows_affected = read->ended.affected;
  r.duration_ms = elapsed_ms(start);
  co_return r;
}

awaitable<std::vector<std::vector<std::optional<std::string>>>> mysql_catalogue(
    std::shared_ptr<MysqlPool> pool, std::string sql, std::vector<std::string> params, std::string what,
    std::chrono::milliseconds limit) {
  auto job = mysql_job(std::move(pool), Clock::now() + limit,
                       [sql = std::move(sql), params = std::move(params)](MysqlLease& lease, MysqlWatch& watch) {
                         Listing out;
                         RowSink sink = [&out](const std::vector<MYSQL_FIELD>&, Cells&& row) {
                           for (const auto& c : row) out.bytes += cell_cost(c);
                           if (out.bytes > kReplyCellBytes) return false;
                           out.rows.push_back(std::move(row));
                           return true;
                         };
                         RowRoom room = [&out] { return kReplyCellBytes - std::min(out.bytes, kReplyCellBytes); };
                         if (run_statement(lease, watch, sql, params, sink, room).cut)
                           throw MysqlError("结果过大（超过 " + std::to_string(kReplyCellBytes >> 20) + " MiB）");
                         return std::move(out.rows);
                       });
  std::string failure;
  try {
    auto rows = co_await std::move(job);
    if (!rows) throw timed_out(what, limit);
    co_return std::move(*rows);
  } catch (const MysqlError& e) {
    failure = e.what();
  }
  throw AppError(ErrorKind::Internal, what + "失败: " + failure);
}

awaitable<void> mysql_close(std::shared_ptr<MysqlPool> pool) {
  auto job = offload_to(remote_pool(), [pool, seat = RemoteSeat()] { return pool->close(Clock::now() + kDisconnectLimit); });
  bool closed = co_await std::move(job);
  if (!closed) throw timed_out("断开 MySQL 连接", kDisconnectLimit);
}

}  // namespace pelorix::db

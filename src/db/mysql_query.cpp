#include "db/mysql_query.hpp"

#include <mysql.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "db/mysql_cells.hpp"
#include "base/error.hpp"
#include "base/heap_return.hpp"
#include "base/offload_within.hpp"

namespace pelorix::db {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAcquire = std::chrono::seconds(10);

struct Statement {
  explicit Statement(MYSQL* m) : s(mysql_stmt_init(m)) {
    if (!s) throw MysqlError(mysql_error(m));
  }
  ~Statement() {
    if (meta) mysql_free_result(meta);
    mysql_stmt_close(s);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  [[noreturn]] void fail() { throw MysqlError(mysql_stmt_error(s)); }
  MYSQL_STMT* s;
  MYSQL_RES* meta = nullptr;
};

struct RawRows {
  std::vector<MYSQL_FIELD> fields;  // copied while the metadata lives
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t affected = 0;  // 0 for a statement that returns rows
  bool cut = false;            // reading stopped with rows perhaps left unread
  std::size_t bytes = 0;       // of all cells read
};

// Reading a column's value into a buffer of its declared width, up to this
// much; a longer value is fetched on its own.
constexpr unsigned long kCellBuffer = 64 << 10;

// Ends the result still streaming to `m` by closing its socket: the client
// would otherwise read (and throw away) every remaining row before the
// connection could be used or closed, and the server would go on producing
// them. The server stops at its next write; the connection is not used again.
void abandon_result(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Prepares, binds `params` as text, executes and reads the rows as the
// client's text form of each value, one at a time off the connection (the
// client holds no result of its own). After `max_rows` rows it stops: the
// rest of the result is abandoned (`cut`), and the caller must not lend the
// connection again.
RawRows run_statement(MYSQL* m, const std::string& sql, const std::vector<std::string>& params,
                      std::size_t max_rows = std::numeric_limits<std::size_t>::max()) {
  Statement st(m);
  if (mysql_stmt_prepare(st.s, sql.data(), sql.size()) != 0) st.fail();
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
  if (!params.empty() && mysql_stmt_bind_param(st.s, in.data()) != 0) st.fail();
  if (mysql_stmt_execute(st.s) != 0) st.fail();
  RawRows out;
  st.meta = mysql_stmt_result_metadata(st.s);
  if (!st.meta) {
    out.affected = mysql_stmt_affected_rows(st.s);
    return out;
  }
  unsigned n = mysql_num_fields(st.meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(st.meta);
  std::vector<MYSQL_BIND> bind(n);
  std::vector<std::string> buf(n);
  std::vector<unsigned long> len(n);
  std::vector<my_bool> null(n), err(n);
  for (unsigned i = 0; i < n; ++i) {
    out.fields.push_back(fields[i]);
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
  if (mysql_stmt_bind_result(st.s, bind.data()) != 0) st.fail();
  for (;;) {
    if (out.rows.size() == max_rows) {
      out.cut = true;
      abandon_result(m);
      break;
    }
    int rc = mysql_stmt_fetch(st.s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) st.fail();
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (null[i]) continue;
      if (len[i] > buf[i].size()) {  // longer than the buffer: fetch it whole
        std::string whole(len[i], '\0');
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = whole.data();
        one.buffer_length = whole.size();
        if (mysql_stmt_fetch_column(st.s, &one, i, 0) != 0) st.fail();
        row[i] = std::move(whole);
      } else {
        row[i] = std::string(buf[i].data(), len[i]);
      }
      out.bytes += len[i];
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// A statement of the text protocol, for the transaction's fences.
void run_text(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw MysqlError(mysql_error(m));
}

// The statement inside START TRANSACTION READ ONLY … ROLLBACK. A connection
// whose ROLLBACK fails may still hold the transaction: it is not lent again.
// One whose result was cut is closed instead, which ends the transaction.
RawRows run_read_only(MysqlLease& lease, const std::string& sql, std::size_t max_rows) {
  run_text(lease.get(), "START TRANSACTION READ ONLY");
  auto roll_back = [&] {
    try {
      run_text(lease.get(), "ROLLBACK");
    } catch (const MysqlError&) {
      lease.discard();
    }
  };
  try {
    RawRows rows = run_statement(lease.get(), sql, {}, max_rows);
    if (!rows.cut) roll_back();
    return rows;
  } catch (...) {
    roll_back();
    throw;
  }
}

AppError timed_out(std::chrono::milliseconds limit) {
  return AppError(ErrorKind::Timeout, "SQL 超时（" + std::to_string(limit.count() / 1000) + "s）");
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

json to_json(const QueryResult& r) {
  json error = r.error ? json(*r.error) : json(nullptr);
  return json{{"columns", r.columns}, {"rows", r.rows},         {"rowsAffected", r.rows_affected},
              {"durationMs", r.duration_ms}, {"truncated", r.truncated}, {"error", std::move(error)}};
}

awaitable<std::shared_ptr<MysqlPool>> mysql_connect(MysqlParams params) {
  auto pool = std::make_shared<MysqlPool>(std::move(params));
  // Named first (see runtime.hpp).
  auto job = offload_to(remote_pool(), [pool] {
    try {
      pool->acquire(Clock::now() + kAcquire);
    } catch (const MysqlError& e) {
      throw AppError(ErrorKind::Internal, std::string("MySQL 连接失败: ") + e.what());
    }
  });
  co_await std::move(job);
  co_return pool;
}

awaitable<QueryResult> mysql_run_query(std::shared_ptr<MysqlPool> pool, std::string sql,
                                       std::chrono::milliseconds limit, std::size_t cap, QueryTxn txn) {
  auto start = Clock::now();
  // The server-side id of the connection running the statement, so a
  // statement given up at the limit can be ended there.
  auto running = std::make_shared<std::atomic<unsigned long>>(0);
  // One row past the cap tells whether the result was longer.
  const std::size_t max_rows = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
  auto job = offload_within(remote_pool(), limit,
                            [pool, running, sql = std::move(sql), start, limit, txn,
                             max_rows](const std::atomic<bool>& abandoned) {
                              MysqlLease lease = pool->acquire(std::min(start + limit, Clock::now() + kAcquire));
                              if (abandoned) {
                                lease.discard();
                                throw MysqlError("已放弃");
                              }
                              running->store(mysql_thread_id(lease.get()));
                              try {
                                RawRows rows = txn == QueryTxn::ReadOnly ? run_read_only(lease, sql, max_rows)
                                                                         : run_statement(lease.get(), sql, {}, max_rows);
                                running->store(0);
                                if (abandoned || rows.cut) lease.discard();
                                return rows;
                              } catch (...) {
                                running->store(0);
                                if (abandoned) lease.discard();
                                throw;
                              }
                            });
  std::optional<RawRows> raw;
  QueryResult r;
  try {
    raw = co_await std::move(job);
  } catch (const MysqlError& e) {
    r.error = e.what();
    r.duration_ms = elapsed_ms(start);
    co_return r;
  }
  if (!raw) {
    if (unsigned long id = running->load()) {
      asio::post(remote_pool(), [pool, id] {
        try {
          pool->with_extra_connection(Clock::now() + kAcquire, [id](MYSQL* m) {
            std::string kill = "KILL QUERY " + std::to_string(id);
            mysql_real_query(m, kill.data(), kill.size());
          });
        } catch (...) {
        }
      });
    }
    throw timed_out(limit);
  }
  if (!raw->rows.empty()) r.columns = raw->names;
  for (auto& row : raw->rows) {
    if (r.rows.size() == cap) {
      r.truncated = true;
      break;
    }
    json cells = json::array();
    for (std::size_t i = 0; i < row.size(); ++i)
      cells.push_back(row[i] ? mysql_cell(raw->fields[i], *row[i]) : json(nullptr));
    r.rows.push_back(std::move(cells));
  }
  r.rows_affected = raw->affected;
  r.duration_ms = elapsed_ms(start);
  const std::size_t read = raw->bytes;
  raw.reset();
  return_freed_memory(read);
  co_return r;
}

awaitable<std::vector<std::vector<std::optional<std::string>>>> mysql_catalogue(
    std::shared_ptr<MysqlPool> pool, std::string sql, std::vector<std::string> params,
    std::optional<std::chrono::milliseconds> limit) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  auto read = [pool, sql = std::move(sql), params = std::move(params)](const std::atomic<bool>& abandoned) -> Rows {
    try {
      MysqlLease lease = pool->acquire(Clock::now() + kAcquire);
      auto rows = std::move(run_statement(lease.get(), sql, params).rows);
      if (abandoned) lease.discard();
      return rows;
    } catch (const MysqlError& e) {
      throw AppError(ErrorKind::Internal, e.what());
    }
  };
  if (!limit) {
    static const std::atomic<bool> kept{false};
    auto job = offload_to(remote_pool(), [read = std::move(read)] { return read(kept); });  // named first
    co_return co_await std::move(job);
  }
  auto job = offload_within(remote_pool(), *limit, std::move(read));  // named first (see runtime.hpp)
  auto rows = co_await std::move(job);
  if (!rows) throw timed_out(*limit);
  co_return std::move(*rows);
}

}  // namespace pelorix::db

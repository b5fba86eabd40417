// SQLite connection, statement cache and typed column access.
#include "store/connection.hpp"

#include <sqlite3.h>

#include <cstring>

#include "base/error.hpp"
#include "base/log_limit.hpp"
#include "store/sqlite_memory.hpp"

namespace pelorix::store {
namespace {

// Dynamic SQL (filters composed at run time) must not grow the cache
// without bound; past this many entries statements are prepared uncached.
constexpr std::size_t kMaxCachedStatements = 96;

[[noreturn]] void throw_db(sqlite3* db) {
  throw AppError(ErrorKind::Db, db ? sqlite3_errmsg(db) : "out of memory");
}

// SQLite counts every allocation under one process-wide mutex unless told
// otherwise before it starts, and nothing here reads those counts: on the
// store's threads that mutex took as much of a long list's time as running
// its statement. The setting takes only before sqlite3_initialize, which the
// first open runs, so it is made once, before that open.
void configure_sqlite_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MALLOC, &sqlite_wiping_memory());
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// A write the database refused for a reason of its own (a full disk, a
// read-only file, a lock held past the busy time-out, damage) reaches the
// log: the caller's error record says only that its command failed. A
// constraint refused is the caller's business (a duplicate, say), not the
// store's.
void note_failed_write(int rc, const std::string& message) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_CONSTRAINT) return;
  const char* code = sqlite3_errstr(primary);
  log_warn_limited("store", std::string("write ") + code, "数据库写入失败", {{"code", code}, {"error", message}});
}

}  // namespace

// ---- Statement ----

Statement::Statement(Connection& conn, sqlite3_stmt* stmt, bool* cache_in_use)
    : conn_(&conn), stmt_(stmt), cache_in_use_(cache_in_use) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cache_in_use_(other.cache_in_use_), names_(std::move(other.names_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cache_in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::fail() const { throw_db(conn_->raw()); }

Statement& Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
  return *this;
}
Statement& Statement::bind(int index, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) fail();
  return *this;
}
Statement& Statement::bind(int index, double v) {
  if (sqlite3_bind_double(stmt_, index, v) != SQLITE_OK) fail();
  return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
  // A zero-length text must still be TEXT '', never NULL: pass a non-null pointer.
  const char* p = v.data() ? v.data() : "";
  if (sqlite3_bind_text64(stmt_, index, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
  return *this;
}
Statement& Statement::bind(int index, Blob v) {
  static const std::uint8_t empty = 0;
  const void* p = v.bytes.empty() ? &empty : v.bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, p, v.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Capture the message before reset() can replace it.
  std::string msg = sqlite3_errmsg(conn_->raw());
  if (!sqlite3_stmt_readonly(stmt_)) note_failed_write(sqlite3_extended_errcode(conn_->raw()), msg);
  sqlite3_reset(stmt_);
  throw AppError(ErrorKind::Db, std::move(msg));
}

int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(conn_->raw());
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) {
  if (names_.empty()) {
    for (int i = 0, n = column_count(); i < n; ++i) names_.emplace(sqlite3_column_name(stmt_, i), i);
  }
  auto it = names_.find(name);
  if (it == names_.end()) throw AppError(ErrorKind::Db, "no column named " + std::string(name));
  return it->second;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::null_column(int col) const {
  throw AppError(ErrorKind::Db, std::string("unexpected NULL in column ") + sqlite3_column_name(stmt_, col));
}

std::string Statement::text(int col) const { return std::string(text_view(col)); }

std::string_view Statement::text_view(int col) const {
  if (is_null(col)) null_column(col);
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Statement::int64(int col) const {
  if (is_null(col)) null_column(col);
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

double Statement::real(int col) const {
  if (is_null(col)) null_column(col);
  return sqlite3_column_double(stmt_, col);
}

std::vector<std::uint8_t> Statement::blob(int col) const {
  if (is_null(col)) null_column(col);
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

// ---- Connection ----

Connection::Connection(const std::string& path, std::chrono::milliseconds busy_timeout, bool existing_only)
    : opened_at_(std::chrono::steady_clock::now()) {
  configure_sqlite_once();
  const int create = existing_only ? 0 : SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // SQLite's own text ("unable to open database file") does not say why.
    if (int err = db_ ? sqlite3_system_errno(db_) : 0; err != 0) msg += std::string(" (") + std::strerror(err) + ")";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw AppError(ErrorKind::Db, std::move(msg));
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Connection::~Connection() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(*this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    throw_db(db_);
  }
  if (!stmt) throw AppError(ErrorKind::Db, "empty statement");
  if (it == cache_.end() && cache_.size() < kMaxCachedStatements) {
    auto [slot, _] = cache_.emplace(std::string(sql), CacheEntry{stmt, true});
    return Statement(*this, stmt, &slot->second.in_use);
  }
  return Statement(*this, stmt, nullptr);
}

void Connection::exec_script(const std::string& sql) {
  char* err = nullptr;
  // Scripts are schema changes and transaction control (BEGIN, COMMIT):
  // every failure is one of a write.
  if (int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    note_failed_write(rc, msg);
    throw AppError(ErrorKind::Db, std::move(msg));
  }
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }


std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

}  // namespace pelorix::store

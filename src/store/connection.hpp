// One SQLite connection and its prepared statements. Every value reaches
// SQLite through a bound parameter; the only text run unbound is SQL that
// the program itself carries (migration scripts, PRAGMAs).
//
// All calls here block: run them on the store's threads (through
// `StorePool::run`; see base/runtime.hpp), never on an I/O thread. A Connection belongs to
// one borrower at a time; it is not safe to share between threads at once.
//
//   auto st = conn.prepare("SELECT value FROM setting WHERE key = ?");
//   st.bind_all(key);
//   if (st.step()) return st.text(0);
//
// Failures are thrown as AppError Db with SQLite's own error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pelorix::store {

// A BLOB parameter (a plain string binds as TEXT).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

class Connection;

// A prepared statement borrowed from its connection's cache. On destruction
// it is reset and its bindings cleared, so the next user starts clean.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binding; indexes are 1-based as in SQLite. nullopt/nullptr bind NULL.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, Blob v);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }

  // Binds the arguments to parameters 1..N in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true while a row is ready, false when done.
  bool step();
  // Runs the statement to its end; returns the number of rows changed.
  int run();
  void reset();

  // Column access on the current row, by 0-based index or by name. The
  // non-optional readers fail with Db on NULL, so a NOT NULL column that is
  // somehow empty is a reported error rather than a silent default.
  int column_count() const;
  int column_index(std::string_view name);  // Db when no such column
  bool is_null(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  // The column's text without a copy, valid until the next step or reset
  // (for reading many rows into the same strings). Db when NULL.
  std::string_view text_view(int col) const;
  std::int64_t int64(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  double real(int col) const;
  std::vector<std::uint8_t> blob(int col) const;

  template <class Key>
  std::string text(Key name) requires std::is_convertible_v<Key, std::string_view> {
    return text(column_index(name));
  }
  template <class Key>
  std::optional<std::string> opt_text(Key name) requires std::is_convertible_v<Key, std::string_view> {
    return opt_text(column_index(name));
  }
  template <class Key>
  std::int64_t int64(Key name) requires std::is_convertible_v<Key, std::string_view> {
    return int64(column_index(name));
  }
  template <class Key>
  std::optional<std::int64_t> opt_int64(Key name) requires std::is_convertible_v<Key, std::string_view> {
    return opt_int64(column_index(name));
  }
  template <class Key>
  std::vector<std::uint8_t> blob(Key name) requires std::is_convertible_v<Key, std::string_view> {
    return blob(column_index(name));
  }

 private:
  friend class Connection;
  Statement(Connection& conn, sqlite3_stmt* stmt, bool* cache_in_use);
  [[noreturn]] void fail() const;
  void null_column(int col) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* cache_in_use_;  // the cache entry's flag; null when uncached (finalised here)
  std::map<std::string, int, std::less<>> names_;
};

class Connection {
 public:
  // Opens the database file read-write, creating it when missing (unless
  // `existing_only`), and sets the busy time-out. Db on failure. Nothing
  // else is run on it.
  Connection(const std::string& path, std::chrono::milliseconds busy_timeout, bool existing_only = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement from this connection's cache, prepared on first use. A
  // statement already in use (nested use of the same SQL) gets a fresh,
  // uncached copy, so two live handles never share one sqlite3_stmt.
  Statement prepare(std::string_view sql);

  // Prepares, binds the arguments in order and runs to the end; returns the
  // number of rows changed.
  template <class... A>
  int execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    return st.run();
  }

  // Runs program-owned SQL text of one or more statements, without
  // parameters. Never pass text that came from outside.
  void exec_script(const std::string& sql);

  bool in_transaction() const;
  std::string error_message() const;
  sqlite3* raw() noexcept { return db_; }

  std::chrono::steady_clock::time_point opened_at() const noexcept { return opened_at_; }

 private:
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  std::map<std::string, CacheEntry, std::less<>> cache_;
  std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace pelorix::store

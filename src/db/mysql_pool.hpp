// MysqlPool: the connections of one MySQL console, opened on demand.
//
// Connector/C has no pool and no calls that can be interrupted, so this is
// ours: at most 4 connections, borrowers served in arrival order, each
// waiting at most 10 s including the connect, idle connections closed after
// 600 s and every connection after 1800 s, a ping before a connection is
// lent. Every call here blocks: callers run it on the remote-calls pool
// (base/runtime.hpp), never on an I/O thread, the blocking pool or the
// store's.
//
// Client settings: TCP always (so "localhost" is never the server's Unix
// socket, where socket authentication could log a passwordless root in),
// LOCAL INFILE off, utf8mb4, no multi-statements; user and password are
// passed as they are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/secret_buffer.hpp"

typedef struct st_mysql MYSQL;

namespace pelorix::db {

// A failure of the client or the server; what() is the client's text.
struct MysqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MysqlParams {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  SecretBuffer password;
  std::optional<std::string> database;
};

struct MysqlPoolSettings {
  std::size_t max_open = 4;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::milliseconds slow_acquire{2000};
};

class MysqlPool;

// One borrowed connection; goes back to the pool when dropped, unless
// discarded (a connection whose statement was given up is never reused).
class MysqlLease {
 public:
  MysqlLease(std::shared_ptr<MysqlPool> pool, MYSQL* conn, std::chrono::steady_clock::time_point opened);
  ~MysqlLease();
  MysqlLease(MysqlLease&& o) noexcept;
  MysqlLease(const MysqlLease&) = delete;
  MysqlLease& operator=(const MysqlLease&) = delete;

  MYSQL* get() const noexcept { return conn_; }
  void discard() noexcept { discard_ = true; }

 private:
  std::shared_ptr<MysqlPool> pool_;
  MYSQL* conn_;
  std::chrono::steady_clock::time_point opened_;
  bool discard_ = false;
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
 public:
  MysqlPool(MysqlParams params, MysqlPoolSettings settings = {});
  ~MysqlPool();

  // Lends a connection before `deadline`: MysqlError with the client's text
  // when none can be had (connect or login refused, the deadline passed,
  // the pool closed).
  MysqlLease acquire(std::chrono::steady_clock::time_point deadline);

  // A connection lent for one short job (such as ending another
  // connection's statement) and closed afterwards, never returned idle.
  void with_extra_connection(std::chrono::steady_clock::time_point deadline, const std::function<void(MYSQL*)>& fn);

  // No connection is lent any more; idle ones close now, lent ones as they
  // come back. Waits until all are closed.
  void close();

 private:
  friend class MysqlLease;
  struct Idle {
    MYSQL* conn;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point returned;
  };
  // Waits its turn and a free slot; returns an idle connection or nullopt
  // when a new one may be opened (the slot is then counted).
  std::optional<Idle> take_turn(std::chrono::steady_clock::time_point deadline);
  MYSQL* open_connection(std::chrono::steady_clock::time_point deadline);
  void give_back(MYSQL* conn, std::chrono::steady_clock::time_point opened, bool discard);
  void forget_slot();

  const MysqlParams params_;
  const MysqlPoolSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::deque<std::uint64_t> waiting_;  // tickets in arrival order
  std::uint64_t next_ticket_ = 0;
  std::size_t open_ = 0;  // idle + lent + being opened
  bool closed_ = false;
};

}  // namespace pelorix::db

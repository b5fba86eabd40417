// MysqlPool: the connections of one MySQL console, opened on demand.
//
// Connector/C has no pool, so this is ours: at most 4 connections, idle
// ones closed after 600 s and every connection after 1800 s, a ping before
// a connection is lent. Borrowers first take a turn (turns(), one per
// connection, served in arrival order): coroutines wait for it without a
// thread, so a console whose server hangs holds at most 4 threads of the
// remote-calls pool, whatever number of calls queue on it. With a turn,
// acquire finds an idle connection or room for a new one. acquire and
// close block: callers run them on the remote-calls pool
// (base/runtime.hpp), never on an I/O thread, the blocking pool or the
// store's (db/mysql_job.hpp does all of that).
//
// Client settings: TCP always (so "localhost" is never the server's Unix
// socket, where socket authentication could log a passwordless root in),
// LOCAL INFILE off, utf8mb4, no multi-statements, packets of at most
// kMysqlMaxPacket, and the watch's wait hook (db/mysql_watch.hpp); user and
// password are passed as they are.
#pragma once

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async_semaphore.hpp"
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

// The largest packet a console connection reads (one row of a result):
// just above the room of one reply (db/mysql_query.hpp), so a row that
// cannot fit costs no more than that.
inline constexpr unsigned long kMysqlMaxPacket = 66ul << 20;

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
  // Closed when given back, not kept idle; `buffered` says how much the
  // client may have buffered for it, so that much goes back to the system.
  void discard(std::size_t buffered = 0) noexcept {
    discard_ = true;
    buffered_ = std::max(buffered_, buffered);
  }

 private:
  std::shared_ptr<MysqlPool> pool_;
  MYSQL* conn_;
  std::chrono::steady_clock::time_point opened_;
  bool discard_ = false;
  std::size_t buffered_ = 0;
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
 public:
  MysqlPool(MysqlParams params, MysqlPoolSettings settings = {});
  ~MysqlPool();

  // Lends a connection before `deadline`, to a caller holding a turn:
  // MysqlError with the client's text when none can be had (connect or
  // login refused, the deadline passed, the pool closed).
  MysqlLease acquire(std::chrono::steady_clock::time_point deadline);

  // No connection is lent any more and closing() is raised, so the
  // statements running end at their next wait; idle connections close
  // now, lent ones as they come back. Waits until all are closed or
  // `deadline` passes (false).
  bool close(std::chrono::steady_clock::time_point deadline);

  AsyncSemaphore& turns() noexcept { return turns_; }
  const std::atomic<bool>& closing() const noexcept { return closing_; }
  const MysqlPoolSettings& settings() const noexcept { return settings_; }
  // "等待连接池超时（10s）"
  std::string wait_timeout_text() const;

 private:
  friend class MysqlLease;
  struct Idle {
    MYSQL* conn;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point returned;
  };
  // Waits for a free slot; returns an idle connection or nullopt when a
  // new one may be opened (the slot is then counted).
  std::optional<Idle> take_slot(std::chrono::steady_clock::time_point deadline);
  MYSQL* open_connection(std::chrono::steady_clock::time_point deadline);
  // One attempt at one address; null with `failure` set when it fails.
  MYSQL* connect_to(const std::string& address, std::chrono::steady_clock::time_point deadline, std::string& failure);
  void give_back(MYSQL* conn, std::chrono::steady_clock::time_point opened, bool discard, std::size_t buffered);
  void forget_slot();

  const MysqlParams params_;
  const MysqlPoolSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;  // idle + lent + being opened
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  AsyncSemaphore turns_;  // last: destroyed first (see base/waiter_queue.hpp)
};

}  // namespace pelorix::db

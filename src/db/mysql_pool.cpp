/*
 * Lends MySQL connections to blocking jobs and takes them back through the lease's destructor. A
 * caller of acquire first gets a slot, then either a pinged idle connection or a newly opened one.
 * The count open_ covers idle connections, lent ones and those still being opened, so each path
 * that ends a connection must also lower it. The mutex guards that count and the idle queue, and
 * one condition variable wakes both callers waiting for a slot and a close waiting for the count
 * to reach zero.
 */
#include "db/mysql_pool.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "db/mysql_error.hpp"
#include "db/mysql_watch.hpp"
#include "base/heap_return.hpp"
#include "base/log.hpp"
#include "base/name_lookup.hpp"
#include "base/peer_text.hpp"

namespace pelorix::db {
namespace {

// mysql_library_init is not thread-safe, so pools built on several threads must go through one
// call.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void close_conn(MYSQL* m) noexcept {
  if (m) mysql_close(m);
}

}  // namespace

MysqlLease::MysqlLease(std::shared_ptr<MysqlPool> pool, MYSQL* conn, std::chrono::steady_clock::time_point opened)
    : pool_(std::move(pool)), conn_(conn), opened_(opened) {}

// The source's connection is nulled so that its destructor does not give the same connection back
// a second time.
MysqlLease::MysqlLease(MysqlLease&& o) noexcept
    : pool_(std::move(o.pool_)),
      conn_(std::exchange(o.conn_, nullptr)),
      opened_(o.opened_),
      discard_(o.discard_),
      buffered_(o.buffered_) {}

MysqlLease::~MysqlLease() {
  if (conn_ && pool_) pool_->give_back(conn_, opened_, discard_, buffered_);
}

MysqlPool::MysqlPool(MysqlParams params, MysqlPoolSettings settings)
    : params_(std::move(params)), settings_(settings), turns_(settings.max_open) {
  library_init();
}

// A lease holds a shared pointer to the pool, so no lease still has a connection out by now and
// only idle ones are left to close.
MysqlPool::~MysqlPool() {
  for (auto& i : idle_) close_conn(i.conn);
}

std::string MysqlPool::wait_timeout_text() const {
  // Whole seconds, rounded down: 10000 gives "10s" and 1500 gives "1s".
  return "等待连接池超时（" + std::to_string(settings_.acquire_timeout.count() / 1000) + "s）";
}

// Returns an idle connection, or nullopt when a slot was reserved for a new one. In both cases
// open_ already counts it, so a caller that fails must call forget_slot.
std::optional<MysqlPool::Idle> MysqlPool::take_slot(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) throw MysqlError("连接池已关闭");
    auto now = std::chrono::steady_clock::now();
    // Expired idle connections go first, so they free their slots.
    while (!idle_.empty() && (now - idle_.front().returned > settings_.idle_timeout ||
                              now - idle_.front().opened > settings_.max_lifetime)) {
      close_conn(idle_.front().conn);
      idle_.pop_front();
      --open_;
    }
    if (!idle_.empty()) {
      Idle got = idle_.back();  // the most recently used is the likeliest alive
      idle_.pop_back();
      return got;
    }
    if (open_ < settings_.max_open) {
      ++open_;
      return std::nullopt;
    }
    // Only for a moment: a turn's holder finds its slot free once the
    // connection of the turn before it is closed.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline)
      throw MysqlError(wait_timeout_text());
  }
}

MYSQL* MysqlPool::connect_to(const std::string& address, std::chrono::steady_clock::time_point deadline,
                             std::string& failure) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw MysqlError("内存不足");
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
  // With 700 ms left the count is 0, and past the deadline it can be negative, which would turn
  // huge as unsigned; both become 1.
  unsigned int timeout = static_cast<unsigned int>(std::max<long long>(1, left));
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Keeps a server from asking the client to send it a local file through LOAD DATA LOCAL.
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &kMysqlMaxPacket);
  mysql_watch_connection(m);
  std::string password(params_.password.view());
  const char* db = params_.database && !params_.database->empty() ? params_.database->c_str() : nullptr;
  MYSQL* ok = mysql_real_connect(m, address.c_str(), params_.user.c_str(), password.c_str(), db, params_.port,
                                 nullptr, 0);
  // Wiped before the result is looked at, so success and failure both clear the copy.
  wipe_string(password);
  if (ok) return m;
  // Read before mysql_close, which frees the handle that holds the text.
  failure = mysql_failure_text(nullptr, m, "连接被关闭");
  mysql_close(m);
  return nullptr;
}

MYSQL* MysqlPool::open_connection(std::chrono::steady_clock::time_point deadline) {
  // An empty host would be the local socket to the client, port 0 its default port.
  if (params_.host.empty() || params_.port == 0) throw MysqlError(params_.host.empty() ? "主机为空" : "端口为 0");
  // The client would look the name up itself, on this thread and for as
  // long as a silent DNS server makes it wait: the addresses come from the
  // lookup threads instead, within the job's watch.
  auto found = mysql_watched_lookup(params_.host, params_.port, deadline);
  if (found.error == asio::error::timed_out || found.error == asio::error::operation_aborted)
    throw MysqlError("连接 MySQL 服务器超时");
  if (found.error)
    throw MysqlError(peer_text(fmt::format("Unknown server host '{}' ({})", params_.host, found.error.message())) +
                     " (" + std::to_string(CR_UNKNOWN_HOST) + ")");
  // Stands if the lookup gave no addresses; otherwise the error of the last address tried is the
  // one reported.
  std::string failure = "连接被关闭";
  for (const auto& at : found.endpoints)
    if (MYSQL* m = connect_to(at.address().to_string(), deadline, failure)) return m;
  throw MysqlError(failure);
}

MysqlLease MysqlPool::acquire(std::chrono::steady_clock::time_point deadline) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto turn = take_slot(deadline);
    if (turn) {
      // The ping is a network round trip, made without the lock. A dead connection is closed, its
      // slot freed, and the loop starts over with the same deadline.
      if (mysql_ping(turn->conn) == 0) {
        if (std::chrono::steady_clock::now() - start > settings_.slow_acquire)
          log_warn("db", "获取 MySQL 连接较慢", {{"ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count())}});
        return MysqlLease(shared_from_this(), turn->conn, turn->opened);
      }
      close_conn(turn->conn);
      forget_slot();
      continue;
    }
    try {
      MYSQL* m = open_connection(deadline);
      return MysqlLease(shared_from_this(), m, std::chrono::steady_clock::now());
    } catch (...) {
      // The slot was reserved before connecting; without this, each failed connect would shrink
      // the pool by one for good.
      forget_slot();
      throw;
    }
  }
}

void MysqlPool::forget_slot() {
  std::lock_guard lock(mu_);
  --open_;
  // Wakes all waiters, because a single wake-up could go to a closing thread while a caller waits
  // for the slot.
  cv_.notify_all();
}

void MysqlPool::give_back(MYSQL* conn, std::chrono::steady_clock::time_point opened, bool discard,
                          std::size_t buffered) {
  std::unique_lock lock(mu_);
  if (discard || closed_) {
    // Closing can touch the network, so it runs unlocked, and forget_slot takes the same mutex
    // itself. The slot is freed only after the close, so closing connections still count towards
    // max_open.
    lock.unlock();
    close_conn(conn);
    return_freed_memory(buffered);
    forget_slot();
    return;
  }
  idle_.push_back({conn, opened, std::chrono::steady_clock::now()});
  cv_.notify_all();
}

bool MysqlPool::close(std::chrono::steady_clock::time_point deadline) {
  std::deque<Idle> idle;
  std::unique_lock lock(mu_);
  closed_ = true;
  // Read by the watches of running jobs, which then end their exchanges, so lent connections come
  // back sooner.
  closing_ = true;
  idle.swap(idle_);
  // With 5 open and 3 of them idle, this leaves 2, and the wait below lasts until those 2 leases
  // are given back. It returns false if the deadline comes first.
  open_ -= idle.size();
  cv_.notify_all();
  lock.unlock();
  for (auto& i : idle) close_conn(i.conn);
  lock.lock();
  return cv_.wait_until(lock, deadline, [&] { return open_ == 0; });
}

}  // namespace pelorix::db

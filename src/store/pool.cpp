// The connection pool's core: slots, the FIFO queue of waiters, opening
// and preparing new connections, idle sweeps.
//
// Invariant: `open_` counts connections that exist or are being opened by
// a borrower holding a slot; it never exceeds max_connections. A released
// connection, or a freed slot, is handed straight to the oldest waiter, so
// a newcomer can never overtake someone already queued.
#include "store/pool.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "base/checked_mutex.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread_affinity.hpp"

namespace pelorix::store {

asio::thread_pool& store_threads() {
  static asio::thread_pool threads(PoolOptions{}.max_connections);
  return threads;
}

void store_apply_pragmas(Connection& conn) {
  for (const char* sql : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;", "PRAGMA foreign_keys = ON;"}) {
    auto st = conn.prepare(sql);
    st.run();
  }
}

namespace detail {

using Clock = std::chrono::steady_clock;

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(std::string path, PoolOptions opts) : path_(std::move(path)), opts_(opts) {}

  ~PoolCore() {
    if (reaper_.joinable()) {
      reaper_.request_stop();
      reaper_cv_.notify_all();
      reaper_.join();
    }
  }

  // The sweep thread holds no reference to the core, so the core can die;
  // its destructor stops and joins the thread before any member goes.
  void start_reaper() {
    reaper_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lk(reaper_mu_);
      while (!stop.stop_requested()) {
        reaper_cv_.wait_for(lk, stop, opts_.reap_interval, [] { return false; });
        if (stop.stop_requested()) break;
        reap();
      }
    });
  }

  PooledConnection acquire() {
    const auto start = Clock::now();
    const auto deadline = start + opts_.acquire_timeout;
    for (;;) {
      auto [conn, slot] = take(deadline);
      if (conn) {
        if (healthy(*conn)) return finish(std::move(conn), start);
        conn.reset();
        free_slot();
        continue;
      }
      if (slot) return finish(open_new(deadline), start);
    }
  }

  void give_back(std::unique_ptr<Connection> conn) {
    const auto now = Clock::now();
    if (!conn->in_transaction() && now - conn->opened_at() < opts_.max_lifetime) {
      std::lock_guard lk(mu_);
      if (!closed_ && !waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->conn = std::move(conn);
        w->cv.notify_one();
        return;
      }
      if (!closed_) {
        idle_.push_back({std::move(conn), now});
        return;
      }
    }
    conn.reset();
    free_slot();
  }

  void reap() {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const Idle& i) { return !expired(i, now); });
      for (auto it = keep; it != idle_.end(); ++it) doomed.push_back(std::move(it->conn));
      idle_.erase(keep, idle_.end());
    }
    // Close outside the lock; then release their slots one by one.
    for (auto& c : doomed) {
      c.reset();
      free_slot();
    }
  }

  void close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& i : idle_) idle.push_back(std::move(i.conn));
      idle_.clear();
      for (Waiter* w : waiters_) w->cv.notify_one();
    }
    for (auto& c : idle) {
      c.reset();
      free_slot();
    }
    std::unique_lock lk(mu_);
    bool all_back = gone_cv_.wait_for(lk, opts_.close_wait, [&] { return open_ == 0; });
    lk.unlock();
    if (!all_back) {
      log_warn("pelorix_lib::store", "关闭存储时仍有连接在用，未等它归还",
               {{"path", path_}, {"close_wait_ms", static_cast<std::int64_t>(opts_.close_wait.count())}});
    }
    checkpoint_truncate();
  }

  PoolStats stats() {
    std::lock_guard lk(mu_);
    return {open_, idle_.size(), waiters_.size()};
  }

  const std::string& path() const { return path_; }
  const PoolOptions& options() const { return opts_; }

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  struct Waiter {
    std::condition_variable_any cv;
    std::unique_ptr<Connection> conn;
    bool slot = false;
  };

  static AppError closed_error() { return AppError(ErrorKind::Db, "存储已关闭"); }

  // On a connection of its own, outside the pool's count. With no other
  // connection left it folds every frame into the file; a borrower that
  // never came back may still hold an old snapshot, and what that keeps
  // out of the file is reported.
  void checkpoint_truncate() {
    try {
      Connection conn(path_, opts_.busy_timeout);
      auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
      if (st.step() && st.int64(0) != 0) {
        log_warn("pelorix_lib::store", "关闭存储时预写日志未能完全并入数据库文件", {{"path", path_}});
      }
    } catch (const AppError& e) {
      log_warn("pelorix_lib::store", "关闭存储时预写日志未能并入数据库文件", {{"path", path_}, {"error", e.text()}});
    }
  }

  bool expired(const Idle& i, Clock::time_point now) const {
    return now - i.since >= opts_.idle_timeout || now - i.conn->opened_at() >= opts_.max_lifetime;
  }

  // Either an idle connection, or a slot to open one, or waits in line for
  // either. Db when the deadline passes first.
  std::pair<std::unique_ptr<Connection>, bool> take(Clock::time_point deadline) {
    std::vector<std::unique_ptr<Connection>> doomed;
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      throw closed_error();
    }
    if (waiters_.empty()) {
      const auto now = Clock::now();
      while (!idle_.empty()) {
        Idle i = std::move(idle_.back());
        idle_.pop_back();
        if (!expired(i, now)) {
          close_outside(lk, doomed);
          return {std::move(i.conn), false};
        }
        doomed.push_back(std::move(i.conn));
        --open_;
      }
      if (open_ < opts_.max_connections) {
        ++open_;
        close_outside(lk, doomed);
        return {nullptr, true};
      }
    }
    Waiter w;
    waiters_.push_back(&w);
    bool granted = w.cv.wait_until(lk, deadline, [&] { return w.conn || w.slot || closed_; });
    if (granted && closed_ && !w.conn && !w.slot) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      lk.unlock();
      throw closed_error();
    }
    if (!granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      lk.unlock();
      throw AppError(ErrorKind::Db, "pool timed out while waiting for an open connection");
    }
    close_outside(lk, doomed);
    return {std::move(w.conn), w.slot};
  }

  // Expired connections found under the lock are closed after it is
  // dropped; their slots were already given up under it.
  void close_outside(std::unique_lock<CheckedMutex>& lk, std::vector<std::unique_ptr<Connection>>& doomed) {
    if (!doomed.empty()) hand_slots_locked();
    lk.unlock();
    doomed.clear();
  }

  void free_slot() {
    std::lock_guard lk(mu_);
    --open_;
    hand_slots_locked();
    if (open_ == 0) gone_cv_.notify_all();
  }

  // Gives free slots to the oldest waiters.
  void hand_slots_locked() {
    assert(mu_.held());
    while (!closed_ && !waiters_.empty() && open_ < opts_.max_connections) {
      ++open_;
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->slot = true;
      w->cv.notify_one();
    }
  }

  bool healthy(Connection& c) {
    try {
      auto st = c.prepare("SELECT 1");
      return st.step() && st.int64(0) == 1;
    } catch (const AppError&) {
      return false;
    }
  }

  // The error of a connection that could not be opened or prepared, with the
  // database file's path: at start-up it is all the user sees.
  AppError with_path(const AppError& e) const { return AppError(ErrorKind::Db, e.text() + ": " + path_); }

  // Opens and prepares a new connection in the slot the caller holds. A file
  // that cannot be opened fails at once. Failing PRAGMAs are retried with a
  // pause until the deadline only while another connection holds the
  // database (busy or locked, as when one switches it to WAL); a read-only,
  // unreadable or damaged file stays so, and fails at once too.
  std::unique_ptr<Connection> open_new(Clock::time_point deadline) {
    for (;;) {
      std::unique_ptr<Connection> conn;
      try {
        conn = std::make_unique<Connection>(path_, opts_.busy_timeout);
      } catch (const AppError& e) {
        free_slot();
        throw with_path(e);
      } catch (...) {
        free_slot();
        throw;
      }
      try {
        store_apply_pragmas(*conn);
        return conn;
      } catch (const AppError& e) {
        log_error("pelorix_lib::store", "error returned from after_connect", {{"error", e.text()}, {"path", path_}});
        bool passing = held_by_another(*conn);
        conn.reset();
        if (!passing || Clock::now() + opts_.connect_retry_pause >= deadline) {
          free_slot();
          throw with_path(e);
        }
        std::this_thread::sleep_for(opts_.connect_retry_pause);
      }
    }
  }

  // Whether the connection's last failure is one that waiting can cure.
  static bool held_by_another(Connection& conn) {
    int code = sqlite3_extended_errcode(conn.raw());
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || code == SQLITE_READONLY_RECOVERY;
  }

  PooledConnection finish(std::unique_ptr<Connection> conn, Clock::time_point start) {
    auto took = Clock::now() - start;
    if (took > opts_.slow_acquire) {
      log_warn("pelorix_lib::store", "acquired connection, but time to acquire exceeded slow threshold",
               {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()},
                {"threshold_ms", static_cast<std::int64_t>(opts_.slow_acquire.count())}});
    }
    return PooledConnection(shared_from_this(), std::move(conn));
  }

  std::string path_;
  PoolOptions opts_;
  CheckedMutex mu_;
  std::size_t open_ = 0;
  std::deque<Idle> idle_;
  std::deque<Waiter*> waiters_;
  bool closed_ = false;
  std::condition_variable_any gone_cv_;  // open_ fell to 0

  std::mutex reaper_mu_;
  std::condition_variable_any reaper_cv_;
  std::jthread reaper_;
};

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Connection> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    core_ = std::move(other.core_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  if (core_ && conn_) {
    try {
      core_->give_back(std::move(conn_));
    } catch (...) {
      // Only allocation can fail here; the connection is then just closed.
    }
  }
  conn_.reset();
  core_.reset();
}

// ---- StorePool ----

StorePool::StorePool(std::string path, PoolOptions options)
    : core_(std::make_shared<detail::PoolCore>(std::move(path), options)) {
  core_->start_reaper();
}

const std::string& StorePool::path() const noexcept { return core_->path(); }
const PoolOptions& StorePool::options() const noexcept { return core_->options(); }
PoolStats StorePool::stats() const { return core_->stats(); }
PooledConnection StorePool::acquire() const {
  assert(!on_io_thread() && "SQLite work on an I/O thread (run it through the awaitable forms)");
  return core_->acquire();
}
void StorePool::reap_idle() const { core_->reap(); }
void StorePool::close() const { core_->close(); }

}  // namespace pelorix::store

// StorePool: the shared handle of the SQLite connection pool. Copies share
// one pool; it closes when the last handle and the last borrowed connection
// are gone. Every subsystem that reads or writes rows borrows from it.
//
// From a coroutine (the common case):
//
//   auto v = co_await pool.run([&](store::Connection& c) { return store_get_setting(c, key); });
//   co_await pool.run_transaction([&](store::Connection& c) { ...read, then write... });
//
// The awaitable forms run on the store's own threads (store_threads()), so
// SQLite work never waits behind other blocking work. Already on a store
// thread: `pool.with(fn)` and `pool.transact(fn)` do the same without
// hopping threads. Never call the blocking forms on an I/O thread, never
// hold a borrowed connection across a co_await, and never borrow a second
// connection while holding one (with at most 8 connections either can
// deadlock). The threading model is in base/runtime.hpp.
//
// Pool rules: at most `max_connections` open, none opened ahead of need;
// waiters are served first come, first served; a borrower that waits past
// `acquire_timeout` fails with Db; a slow acquisition logs a warning; idle
// connections are tested before reuse, closed after `idle_timeout` idle and
// retired past `max_lifetime`. Every new connection gets the busy time-out
// and the three PRAGMAs (store_apply_pragmas) before it is handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"
#include "store/connection.hpp"
#include "store/transaction.hpp"

namespace pelorix::store {

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds slow_acquire{2'000};
  std::chrono::milliseconds busy_timeout{5'000};
  // How often idle connections are swept, and the pause between attempts
  // to prepare a new connection whose PRAGMAs failed.
  std::chrono::milliseconds reap_interval{30'000};
  std::chrono::milliseconds connect_retry_pause{200};
  // How long close() waits for borrowed connections to come back.
  std::chrono::milliseconds close_wait{5'000};
};

// Runs the per-connection statements, in order: WAL journal, synchronous
// NORMAL, foreign keys on. Db with the first failure.
void store_apply_pragmas(Connection& conn);

// The store's threads: every awaited SQLite call runs here, one thread per
// connection a default pool may open. Created on first use.
asio::thread_pool& store_threads();

// Runs fn() on the store's threads; for store work that borrows its
// connections itself (opening and migrating a database).
template <class F>
auto store_offload(F fn) -> awaitable<std::invoke_result_t<F&>> {
  return offload_to(store_threads(), std::move(fn));
}

namespace detail {
class PoolCore;
}

struct PoolStats {
  std::size_t open = 0;     // connections open or being opened
  std::size_t idle = 0;     // of those, waiting in the pool
  std::size_t waiting = 0;  // borrowers queued for one
};

// A borrowed connection; goes back to the pool when destroyed. A connection
// returned while still inside a transaction is closed, not reused.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_.get(); }

 private:
  friend class detail::PoolCore;
  PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Connection> conn);
  void give_back() noexcept;

  std::shared_ptr<detail::PoolCore> core_;
  std::unique_ptr<Connection> conn_;
};

class StorePool {
 public:
  // Makes the pool for the database file at `path`; opens nothing yet.
  StorePool(std::string path, PoolOptions options = {});

  const std::string& path() const noexcept;
  const PoolOptions& options() const noexcept;
  PoolStats stats() const;

  // Blocking. Borrows a connection within the acquire time-out; Db on time-out
  // or when a new connection cannot be opened.
  PooledConnection acquire() const;

  // Blocking. Runs fn(Connection&) on a borrowed connection.
  template <class F>
  auto with(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
    auto c = acquire();
    return fn(*c);
  }

  // Blocking. Runs fn(Connection&) inside one transaction that commits when
  // fn returns and rolls back when it throws.
  template <class F>
  auto transact(F&& fn, TxMode mode = TxMode::Immediate) const -> std::invoke_result_t<F&, Connection&> {
    auto c = acquire();
    Transaction tx(*c, mode);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      fn(*c);
      tx.commit();
    } else {
      auto r = fn(*c);
      tx.commit();
      return r;
    }
  }

  // The awaitable forms: the same work on the store's threads. `fn` may
  // capture the caller's locals by reference; they outlive the co_await. A
  // lambda with by-value captures is named before the co_await (see
  // runtime.hpp on GCC 12).
  template <class F>
  auto run(F fn) const -> awaitable<std::invoke_result_t<F&, Connection&>> {
    // Not a coroutine itself, so the closure below is never a temporary
    // inside a co_await.
    auto task = [self = *this, fn = std::move(fn)]() mutable { return self.with(fn); };
    return store_offload(std::move(task));
  }
  // Inside one transaction: committed when fn returns, rolled back when it
  // throws.
  template <class F>
  auto run_transaction(F fn, TxMode mode = TxMode::Immediate) const
      -> awaitable<std::invoke_result_t<F&, Connection&>> {
    auto task = [self = *this, fn = std::move(fn), mode]() mutable { return self.transact(fn, mode); };
    return store_offload(std::move(task));
  }

  // Closes idle connections past the idle time-out or the maximum lifetime.
  // A background sweep calls this every `reap_interval`.
  void reap_idle() const;

  // Blocking; for the end of the process, which ends without running
  // destructors, so the pool's connections would otherwise stay open to
  // the last and the newest commits stay in the write-ahead log alone.
  // From now on every borrower fails with Db (waiters too); idle
  // connections close now, borrowed ones as they come back, waited for up
  // to `close_wait`. Then the log is folded into the database file and
  // emptied (a TRUNCATE checkpoint), so that `data.db` copied on its own
  // holds every commit, and SQLite removes the -wal and -shm files as the
  // last connection closes. A second call does nothing.
  void close() const;

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace pelorix::store

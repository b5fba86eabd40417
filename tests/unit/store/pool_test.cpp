// The connection pool: its limit, the acquire time-out, first-come
// first-served waiters, connection hygiene, and transactions.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/error.hpp"
#include "base/io_loops.hpp"
#include "store/pool.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"
#include "skip_in_release.hpp"

namespace pelorix::store {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// The 200 ms limit keeps tests that wait for a time-out short. Tests in which waiting must succeed
// raise acquire_timeout themselves.
PoolOptions small(std::size_t max) {
  PoolOptions o;
  o.max_connections = max;
  o.acquire_timeout = 200ms;
  return o;
}

// Polls the pool's statistics until at least n borrowers are queued, so a test can rely on a
// thread really waiting instead of guessing with a sleep.
void wait_for_waiters(const StorePool& pool, std::size_t n) {
  while (pool.stats().waiting < n) std::this_thread::sleep_for(1ms);
}

// SQLite blocks: a borrow on a thread that runs the server's loops is a
// fault that debug builds stop at once.
TEST(StorePoolDeathTest, BorrowingOnAnIoThreadAborts) {
  SKIP_IN_RELEASE();
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which matters in a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  StorePool pool((tmp / "data.db").string(), small(1));
  EXPECT_DEATH(
      {
        asio::io_context io;
        asio::post(io, [&] { pool.acquire(); });
        run_recording_crashes(io);
      },
      "I/O thread");
}

TEST(StorePool, NeverOpensMoreThanTheLimitAndTimesOutWithDb) {
  TempDir tmp;
  StorePool pool((tmp / "data.db").string(), small(2));
  EXPECT_EQ(pool.stats().open, 0u) << "nothing is opened ahead of need";
  auto a = pool.acquire();
  auto b = pool.acquire();
  EXPECT_EQ(pool.stats().open, 2u);
  try {
    pool.acquire();
    FAIL() << "a third borrower must time out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Db);
  }
  EXPECT_EQ(pool.stats().waiting, 0u) << "a timed-out waiter leaves the queue";
  { auto gone = std::move(a); }
  // The block above returned one connection by moving it into a variable that ends at once. This
  // borrow must take that one over, so the open count stays at 2.
  auto c = pool.acquire();
  EXPECT_EQ(pool.stats().open, 2u);
}

TEST(StorePool, WaitersAreServedInArrivalOrder) {
  TempDir tmp;
  auto opts = small(1);
  // The waiters queue up one after another behind a held connection, so the limit is raised to
  // keep the first from timing out meanwhile.
  opts.acquire_timeout = 10s;
  StorePool pool((tmp / "data.db").string(), opts);
  // The pointer lets the test choose the moment of return, with reset() below, without ending the
  // scope.
  auto held = std::make_unique<PooledConnection>(pool.acquire());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto c = pool.acquire();
      // The connection is still held while the number is recorded, and the lock is released before
      // it. With a single connection, the next waiter therefore cannot record itself early.
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    // The next thread starts after this one is seen in the queue, which fixes the arrival order as
    // 0, 1, 2, 3.
    wait_for_waiters(pool, static_cast<std::size_t>(i + 1));
  }
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(StorePool, EveryConnectionIsPrepared) {
  TempDir tmp;
  auto pool = store_open_blocking(tmp / "data.db", small(3));
  std::vector<PooledConnection> held;
  // Holding all three at once forces three separate connections; borrowed in turn, the same one
  // could come back each time.
  for (int i = 0; i < 3; ++i) held.push_back(pool.acquire());
  for (auto& c : held) {
    auto q = [&](const char* sql) {
      auto st = c->prepare(sql);
      EXPECT_TRUE(st.step());
      return st.text(0);
    };
    // WAL mode is stored in the database file, but synchronous and foreign_keys belong to a
    // connection, so a new one without its preparation would quietly drop referential checks.
    EXPECT_EQ(q("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(q("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(q("PRAGMA foreign_keys"), "1");
  }
}

// A connection must come back clean: one returned inside a transaction, or
// past its lifetime, is closed; idle ones past the idle time-out are swept.
TEST(StorePool, RetiresConnectionsThatShouldNotBeReused) {
  TempDir tmp;
  auto path = (tmp / "data.db").string();
  {
    StorePool pool(path, small(2));
    {
      auto c = pool.acquire();
      // The connection goes back with this transaction open. If it were reused, the next
      // borrower's writes would land in a transaction that nobody commits.
      c->exec_script("BEGIN");
    }
    EXPECT_EQ(pool.stats().open, 0u) << "returned inside a transaction";
  }
  {
    auto opts = small(2);
    // With a lifetime of zero, a connection is already too old by the time it is returned.
    opts.max_lifetime = 0ms;
    StorePool pool(path, opts);
    { auto c = pool.acquire(); }
    EXPECT_EQ(pool.stats().open, 0u) << "past its lifetime";
  }
  {
    auto opts = small(2);
    opts.idle_timeout = 1ms;
    StorePool pool(path, opts);
    { auto c = pool.acquire(); }
    // A connection within its limits is kept for reuse on return; it goes when reap_idle runs
    // after the 1 ms has passed.
    EXPECT_EQ(pool.stats().idle, 1u);
    std::this_thread::sleep_for(5ms);
    pool.reap_idle();
    EXPECT_EQ(pool.stats().open, 0u) << "idle past the idle time-out";
    // Sweeping must also free the slot, so that the pool can open a new connection afterwards.
    auto again = pool.acquire();
    EXPECT_EQ(pool.stats().open, 1u);
  }
}

// The process ends without destructors, so the pool is closed by hand at
// the stop: afterwards the database file alone holds every commit, even one
// made on a connection that was still borrowed when the close began.
TEST(StorePool, CloseWaitsForBorrowersThenLeavesEverythingInTheFileAlone) {
  TempDir tmp;
  auto path = tmp / "data.db";
  auto pool = store_open_blocking(path);
  pool.with([](Connection& c) { c.exec_script("CREATE TABLE kept(x); INSERT INTO kept VALUES (1);"); });
  // Without a log file at this point, its absence at the end would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(tmp / "data.db-wal"));

  auto borrowed = std::make_unique<PooledConnection>(pool.acquire());
  std::atomic<bool> closed{false};
  // close() blocks until the borrowed connection returns, so it runs on its own thread while the
  // test goes on using that connection.
  std::thread closer([&] {
    pool.close();
    closed = true;
  });
  // Until the close has begun borrowers are served; from then on none is.
  for (;;) {
    try {
      // The connection is returned at the end of the statement, so these probes do not hold up the
      // close themselves. The first refusal is the sign that the close has begun.
      pool.acquire();
      std::this_thread::sleep_for(1ms);
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Db);
      break;
    }
  }
  (*borrowed)->exec_script("INSERT INTO kept VALUES (2);");
  // A close that did not wait would have time to finish here and set the flag.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed) << "the close waits for the borrowed connection";
  borrowed.reset();
  closer.join();
  EXPECT_EQ(pool.stats().open, 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "data.db-wal"));

  // The copy takes the main file alone and gives it a new name, so no log lies beside it. A count
  // of 2 then shows that both rows, including the one inserted during the close, are in that file.
  std::filesystem::copy_file(path, tmp / "copy.db");
  Connection copy((tmp / "copy.db").string(), 1000ms);
  auto st = copy.prepare("SELECT count(*) FROM kept");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 2);
  pool.close();  // a second close does nothing
}

TEST(StorePool, SlowAcquireIsLogged) {
  TempDir tmp;
  LogCapture log;
  auto opts = small(1);
  // A threshold of zero makes an ordinary acquire count as slow, so no real delay is needed.
  opts.slow_acquire = 0ms;
  StorePool pool((tmp / "data.db").string(), opts);
  { auto c = pool.acquire(); }
  EXPECT_EQ(log.count(spdlog::level::warn, "acquired connection, but time to acquire exceeded slow threshold"), 1u);
}

TEST(StorePool, AFileThatIsNoDatabaseFailsAtOnceNamingItsPath) {
  TempDir tmp;
  auto file = tmp / "not-a-db";
  // SQLite opens files lazily, so the missing header is noticed when the connection is first
  // prepared, not on opening.
  std::ofstream(file) << std::string(4096, 'x');
  LogCapture log;
  auto opts = small(1);
  // The limit lies well above the 2 s bound checked below: code that retried until the time-out
  // would take about 5 s and fail.
  opts.acquire_timeout = 5s;
  opts.connect_retry_pause = 10ms;
  StorePool pool(file.string(), opts);
  auto start = std::chrono::steady_clock::now();
  try {
    pool.acquire();
    FAIL() << "a file that is not a database cannot be prepared";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Db);
    EXPECT_NE(e.display().find(file.string()), std::string::npos) << e.display();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no retries: waiting cannot mend the file";
  // One log line means one attempt; a retry would have added another.
  EXPECT_EQ(log.count(spdlog::level::err, "error returned from after_connect"), 1u);
  EXPECT_EQ(pool.stats().open, 0u) << "the slot is given back";
}

TEST(StorePool, ADatabaseHeldByAnotherConnectionIsRetriedUntilItIsFree) {
  TempDir tmp;
  auto file = tmp / "data.db";
  // Another process holds the file (still in rollback-journal mode) in an
  // exclusive transaction: switching it to WAL is busy until it lets go.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  LogCapture log;
  auto opts = small(1);
  opts.acquire_timeout = 10s;
  // A short busy wait and a short pause make each attempt fail quickly, so several fit into the
  // 300 ms for which the file is held. The check at the end needs at least two.
  opts.busy_timeout = 10ms;
  opts.connect_retry_pause = 10ms;
  StorePool pool(file.string(), opts);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_NO_THROW({ auto c = pool.acquire(); });
  release.join();
  // The handle is used by the release thread, so it is closed after the join.
  sqlite3_close(holder);
  EXPECT_GE(log.count(spdlog::level::err, "error returned from after_connect"), 2u);
}

TEST(StoreTransaction, CommitsOnlyWhenTheBodyReturns) {
  TempDir tmp;
  auto pool = store_open_blocking(tmp / "data.db", small(2));
  auto count = [&] {
    return pool.with([](Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM setting");
      st.step();
      return st.int64(0);
    });
  };
  // transact must roll back and still pass the exception on to its caller; the count below checks
  // the first half.
  EXPECT_THROW(pool.transact([](Connection& c) {
    c.execute("INSERT INTO setting(key, value, updated_at) VALUES('a.a', '1', 0)");
    throw AppError(ErrorKind::Internal, "boom");
  }),
               AppError);
  {
    auto c = pool.acquire();
    // tx is declared after the connection and so destroyed before it: the rollback happens while
    // the connection is still borrowed.
    Transaction tx(*c);
    c->execute("INSERT INTO setting(key, value, updated_at) VALUES('a.b', '1', 0)");
  }  // dropped without commit
  EXPECT_EQ(count(), 0);
  pool.transact([](Connection& c) { c.execute("INSERT INTO setting(key, value, updated_at) VALUES('a.c', '1', 0)"); });
  EXPECT_EQ(count(), 1);
}

// Two read-modify-write transactions on one key must not lose an update:
// BEGIN IMMEDIATE makes the second wait for the first instead of failing.
TEST(StoreTransaction, ImmediateReadModifyWriteLosesNoUpdate) {
  TempDir tmp;
  // There is one connection per thread, so the threads compete for the database's write lock and
  // not for a place in the pool.
  auto pool = store_open_blocking(tmp / "data.db", small(4));
  pool.with([](Connection& c) { c.execute("INSERT INTO setting(key, value, updated_at) VALUES('n.n', '0', 0)"); });
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        pool.transact([](Connection& c) {
          auto st = c.prepare("SELECT value FROM setting WHERE key = 'n.n'");
          st.step();
          int v = std::stoi(st.text(0));
          // This ends the SELECT before the UPDATE changes the row it read.
          st.reset();
          c.execute("UPDATE setting SET value = ? WHERE key = 'n.n'", std::to_string(v + 1));
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  auto v = pool.with([](Connection& c) {
    auto st = c.prepare("SELECT value FROM setting WHERE key = 'n.n'");
    st.step();
    return st.text(0);
  });
  // 4 threads times 25 rounds gives 100. Two transactions that read the same value would both
  // write the same successor, and the total would fall short.
  EXPECT_EQ(v, std::to_string(kThreads * kRounds));
}

TEST(StorePool, AwaitableFormsRunOffTheCallingThread) {
  TempDir tmp;
  auto pool = store_open_blocking(tmp / "data.db", small(2));
  asio::io_context io;
  std::thread::id caller, worker;
  std::int64_t result = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        caller = std::this_thread::get_id();
        co_await pool.run_transaction(
            [&](Connection& c) { c.execute("INSERT INTO setting(key, value, updated_at) VALUES('x.y', 'z', 0)"); });
        // This starts after the transaction has been awaited, so the count must already include
        // its row.
        result = co_await pool.run([&](Connection& c) {
          worker = std::this_thread::get_id();
          auto st = c.prepare("SELECT count(*) FROM setting");
          st.step();
          return st.int64(0);
        });
      },
      asio::detached);
  io.run();
  // result starts at 0 and the coroutine is detached, so one that ended early with an exception
  // would show up here.
  EXPECT_EQ(result, 1);
  EXPECT_NE(caller, worker);
}

TEST(StorePool, StoreCallsCompleteWhileEveryBlockingThreadIsBusy) {
  TempDir tmp;
  auto pool = store_open_blocking(tmp / "data.db", small(2));
  // Far more parked jobs than the blocking pool has threads, so every one
  // of its threads is held until the gate opens.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 4. The
  // result is at least 16 jobs, and 32 on a machine with 8 threads.
  const unsigned parked = 4 * std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < parked; ++i) asio::post(blocking_pool(), [opened] { opened.wait(); });

  asio::io_context io;
  // io.run() returns once it has no work, and the runner may start before the coroutine is
  // spawned; the guard keeps it running until the reset below.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<std::int64_t> answered;
  auto done = answered.get_future();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto n = co_await pool.run([](Connection& c) {
          auto st = c.prepare("SELECT count(*) FROM setting");
          st.step();
          return st.int64(0);
        });
        answered.set_value(n);
      },
      asio::detached);
  const auto status = done.wait_for(10s);
  // The gate opens and the runner is joined before any ASSERT. An early return would otherwise
  // leave the parked jobs blocked and destroy a joinable thread, which ends the process.
  gate.set_value();
  work.reset();
  runner.join();
  ASSERT_EQ(status, std::future_status::ready) << "a store call waited behind blocking work";
  EXPECT_EQ(done.get(), 0);
}

}  // namespace
}  // namespace pelorix::store

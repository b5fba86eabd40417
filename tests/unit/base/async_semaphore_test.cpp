// AsyncSemaphore (the gate that bounds key derivations, serialises key
// operations and budgets request bodies): never more held than its
// capacity, every waiter gets its turn in order, and a wait given up takes
// nothing and holds nobody up.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async_semaphore.hpp"
#include "base/race.hpp"

namespace pelorix {
namespace {

TEST(AsyncSemaphore, NeverAdmitsMoreThanItsPermits) {
  for (std::size_t permits : {1u, 2u}) {
    asio::io_context io;
    AsyncSemaphore gate(permits);
    std::atomic<int> inside = 0, most = 0, done = 0;
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            auto permit = co_await gate.acquire();
            int now = ++inside, seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
            --inside;
            ++done;
          },
          asio::detached);
    }
    // Two threads, so a release racing an acquire is exercised too.
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    EXPECT_EQ(done, 8);
    EXPECT_EQ(static_cast<std::size_t>(most.load()), permits);
  }
}

TEST(AsyncSemaphore, CancelledWaiterTakesNothingAndLetsThoseBehindItIn) {
  asio::io_context io;
  AsyncSemaphore bytes(100);
  std::vector<std::string> order;
  std::vector<std::optional<AsyncSemaphore::Permit>> held(3);
  asio::cancellation_signal big_gives_up;
  auto take = [&](std::size_t slot, std::string name, std::size_t units, asio::cancellation_slot cancel) {
    asio::co_spawn(
        io,
        [&, slot, name, units]() -> awaitable<void> {
          auto permit = co_await bytes.acquire(units);
          order.push_back(name);
          held[slot].emplace(std::move(permit));
        },
        asio::bind_cancellation_slot(cancel, [](std::exception_ptr) {}));
    io.restart();
    io.poll();
  };
  take(0, "first", 60, {});
  take(1, "big", 60, big_gives_up.slot());  // waits: no room
  take(2, "small", 10, {});                 // would fit, but comes after big
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  EXPECT_FALSE(bytes.try_acquire(10)) << "nobody overtakes a waiter";

  big_gives_up.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "small"}));
  EXPECT_EQ(bytes.held(), 70u);
  held[0].reset();
  held[2].reset();
  EXPECT_EQ(bytes.held(), 0u) << "the cancelled wait was handed nothing";
}

// Waits that lose races against short timers, on two threads: the
// cancellations land while units are being handed over, and still no more
// units than the capacity are ever held and none are kept at the end. Each
// waiter races on a strand of its own, as races must (base/race.hpp): on
// the bare two-thread context a timer's cancellation could land in the
// middle of the other side's completion, and crashed about once in 2,000
// runs.
TEST(AsyncSemaphore, RacedWaitsNeitherOverAdmitNorLeak) {
  asio::io_context io;
  AsyncSemaphore gate(2);
  std::atomic<int> inside = 0, most = 0, finished = 0;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer limit(ex, std::chrono::microseconds(50 * (i % 7)));
          auto hold = [&]() -> awaitable<void> {
            const int units = 1 + i % 2;
            auto permit = co_await gate.acquire(units);
            struct Leave {
              std::atomic<int>& inside;
              int units;
              ~Leave() { inside -= units; }
            } leave{inside, units};  // also when the hold itself is cancelled
            int now = inside += units, seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(100));
            co_await t.async_wait(asio::use_awaitable);
          };
          co_await race(hold(), limit.async_wait(asio::use_awaitable));
          ++finished;
        },
        asio::detached);
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(finished, 200);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(gate.held(), 0u);
}

}  // namespace
}  // namespace pelorix

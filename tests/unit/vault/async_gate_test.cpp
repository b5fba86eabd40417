// The gate that bounds key derivations and serialises key operations: never
// more holders than permits, and every waiter gets its turn.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <thread>

#include "vault/async_gate.hpp"

namespace pelorix::vault {
namespace {

TEST(AsyncGate, NeverAdmitsMoreThanItsPermits) {
  for (std::size_t permits : {1u, 2u}) {
    asio::io_context io;
    AsyncGate gate(permits);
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

}  // namespace
}  // namespace pelorix::vault

// AsyncMutex: a wait that loses a race (a cancelled AI command queued
// behind another on one SSH connection) ends at once and takes nothing
// from the queue behind it.
#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/race.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, AWaitThatLosesARaceLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto waiter = [&](std::string name) -> awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(name);
  };
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto taken = co_await mutex.lock();
        std::optional<AsyncMutex::Guard> held(std::move(taken));
        asio::co_spawn(io, waiter("first in line"), asio::detached);
        asio::steady_timer limit(io, 10ms);
        auto start = std::chrono::steady_clock::now();
        auto take = [&]() -> awaitable<void> { auto guard = co_await mutex.lock(); };
        auto first = co_await race(take(), limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        asio::co_spawn(io, waiter("after the cancelled one"), asio::detached);
        held.reset();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<std::string>{"first in line", "after the cancelled one"}));
}

}  // namespace
}  // namespace pelorix

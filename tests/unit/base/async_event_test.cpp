// AsyncEvent wakes every waiter once raised, and a wait that loses a race is
// cancelled instead of keeping the race open.
#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async_event.hpp"
#include "base/race.hpp"

namespace pelorix {
namespace {

TEST(AsyncEvent, RaisedBeforeOrDuringWaitWakesEveryWaiter) {
  for (bool raise_first : {true, false}) {
    auto stop = std::make_shared<AsyncEvent>();
    asio::io_context io;
    int woken = 0;
    if (raise_first) stop->raise();
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await stop->wait();
        ++woken;
      }, asio::detached);
    }
    std::thread raiser;
    if (!raise_first) {
      io.run_for(std::chrono::milliseconds(1));  // let the waiters park
      raiser = std::thread([&] { stop->raise(); });
    }
    io.restart();
    io.run();
    if (raiser.joinable()) raiser.join();
    EXPECT_EQ(woken, 3) << "raise_first=" << raise_first;
    EXPECT_TRUE(stop->raised());
  }
}

TEST(AsyncEvent, LosingWaitInARaceIsCancelled) {
  auto stop = std::make_shared<AsyncEvent>();
  asio::io_context io;
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    auto result = co_await race(stop->wait(), timer.async_wait(asio::use_awaitable));
    winner = result.index();
  }, asio::detached);
  io.run();  // returns only when the race has fully ended
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(stop->raised());
}

}  // namespace
}  // namespace pelorix

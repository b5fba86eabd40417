// race: the first operation to finish or throw decides, and the others are
// cancelled and have ended by the time it returns.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/race.hpp"
#include "base/awaitable.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;

// Waits `d`, then yields `value`; notes in `ended` that its frame has gone,
// whether it finished or was cancelled.
awaitable<int> wait_then(std::chrono::milliseconds d, int value, bool* ended) {
  struct Mark {
    bool* ended;
    ~Mark() {
      if (ended) *ended = true;
    }
  } mark{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

awaitable<void> fail_after(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("peer refused");
}

template <class T>
T run(asio::io_context& io, awaitable<T> op) {
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return done.get();
}

TEST(Race, AThrowingOperationDecidesAndTheWaitingOneIsCancelled) {
  asio::io_context io;
  bool loser_ended = false;
  auto start = std::chrono::steady_clock::now();
  auto raced = [](bool* ended) -> awaitable<std::string> {
    try {
      co_await race(wait_then(1h, 1, ended), fail_after(5ms));
    } catch (const std::runtime_error& e) {
      // The hour-long wait must already be gone when the failure arrives.
      co_return std::string(e.what()) + (*ended ? " ended" : " still running");
    }
    co_return "no failure";
  }(&loser_ended);
  EXPECT_EQ(run(io, std::move(raced)), "peer refused ended");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Race, TheFirstValueWinsAtItsIndex) {
  struct Case {
    std::chrono::milliseconds a, b;
    std::size_t index;
    int value;
  };
  for (const Case& c : {Case{1ms, 1h, 0, 10}, Case{1h, 1ms, 1, 20}}) {
    asio::io_context io;
    bool a_ended = false, b_ended = false;
    auto raced = [](Case c, bool* ae, bool* be) -> awaitable<race_result<int, int>> {
      co_return co_await race(wait_then(c.a, 10, ae), wait_then(c.b, 20, be));
    }(c, &a_ended, &b_ended);
    auto result = run(io, std::move(raced));
    ASSERT_EQ(result.index(), c.index);
    EXPECT_EQ(c.index == 0 ? std::get<0>(result) : std::get<1>(result), c.value);
    EXPECT_TRUE(a_ended && b_ended);
  }
}

TEST(Race, VoidOperationsYieldMonostateAndThreeWaysWork) {
  asio::io_context io;
  auto raced = []() -> awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer slow(ex, 1h), fast(ex, 1ms);
    bool ended = false;
    auto racing = race(slow.async_wait(asio::use_awaitable), wait_then(1h, 3, &ended),
                       fast.async_wait(asio::use_awaitable));
    auto r = co_await std::move(racing);
    co_return r.index();
  }();
  EXPECT_EQ(run(io, std::move(raced)), 2u);
}

// On a strand of its own, from a caller that is not on it, an operation
// that is over before the others have taken their first step still
// decides at once, with its value or its exception (a connect that fails
// at its first call, short of descriptors, once hung its request).
awaitable<int> at_once(bool fail) {
  if (fail) throw std::runtime_error("no descriptor");
  co_return 7;
}

TEST(Race, OnAStrandAnOperationOverAtOnceDecides) {
  for (bool fail : {false, true}) {
    asio::io_context io;
    bool ended = false;
    auto raced = [](bool fail, bool* ended) -> awaitable<std::string> {
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      try {
        auto r = co_await race_on(strand, at_once(fail), wait_then(1h, 1, ended));
        co_return r.index() == 0 ? std::to_string(std::get<0>(r)) : "the wait won";
      } catch (const std::runtime_error& e) {
        co_return e.what();
      }
    }(fail, &ended);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io, std::move(raced)), fail ? "no descriptor" : "7");
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
  }
}

}  // namespace
}  // namespace pelorix

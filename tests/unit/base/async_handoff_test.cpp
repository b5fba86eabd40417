// AsyncHandoff: one stored value answers exactly one take, oldest taker
// first; a value emptied before anyone took it answers nobody; a take that
// is cancelled leaves the value to the next taker.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async_handoff.hpp"

namespace pelorix {
namespace {

struct Takers {
  asio::io_context io;
  AsyncHandoff<int> handoff;
  std::vector<std::string> got;  // "<taker>=<value>" in the order they came
  std::array<asio::cancellation_signal, 4> signals;
  int count = 0;

  void take(std::string name) {
    asio::co_spawn(
        io,
        [this, name]() -> awaitable<void> {
          int v = co_await handoff.take();
          got.push_back(name + "=" + std::to_string(v));
        },
        asio::bind_cancellation_slot(signals[count++].slot(), [](std::exception_ptr) {}));
    settle();
  }
  void store(std::optional<int> v) {
    handoff.store(v);
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(AsyncHandoff, OneValueAnswersOneTakeInArrivalOrder) {
  Takers t;
  t.store(1);  // stored before anyone asks: the first take gets it at once
  t.take("a");
  EXPECT_EQ(t.got, (std::vector<std::string>{"a=1"}));
  EXPECT_FALSE(t.handoff.peek());

  t.take("b");
  t.take("c");
  t.store(2);
  EXPECT_EQ(t.got, (std::vector<std::string>{"a=1", "b=2"}));
  t.store(3);
  EXPECT_EQ(t.got, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

TEST(AsyncHandoff, EmptiedValueAnswersNobodyAndACancelledTakeLeavesTheNextOne) {
  Takers t;
  t.store(1);
  t.store(std::nullopt);
  t.take("a");
  t.take("b");
  EXPECT_TRUE(t.got.empty());

  t.signals[0].emit(asio::cancellation_type::terminal);
  t.settle();
  t.store(2);
  EXPECT_EQ(t.got, (std::vector<std::string>{"b=2"}));
}

}  // namespace
}  // namespace pelorix

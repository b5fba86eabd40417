// The one waiter queue under the asynchronous primitives: waiters wake in
// arrival order, a cancelled one leaves at once and tells its primitive,
// and a queue that goes away does not strand anyone.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "base/waiter_queue.hpp"

namespace pelorix {
namespace {

bool never(const WaiterQueue::Lock&) { return false; }

// Parks one waiter that notes its name when woken, or "<name> aborted".
void park(asio::io_context& io, WaiterQueue& queue, std::vector<std::string>& log, std::string name,
          asio::cancellation_signal& signal) {
  asio::co_spawn(
      io,
      [&queue, &log, name]() -> awaitable<void> {
        co_await queue.wait(never);
        log.push_back(name);
      },
      asio::bind_cancellation_slot(signal.slot(), [&log, name](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          if (err.code() == asio::error::operation_aborted) log.push_back(name + " aborted");
        }
      }));
}

std::size_t size_of(const WaiterQueue& queue) {
  auto lock = queue.lock();
  return queue.size(lock);
}

TEST(WaiterQueue, WakesInArrivalOrderAndACancelledWaiterLeavesAtOnce) {
  asio::io_context io;
  int left = 0;
  WaiterQueue queue([&](const WaiterQueue::Lock&) { ++left; });
  std::vector<std::string> log;
  std::array<asio::cancellation_signal, 3> signals;
  park(io, queue, log, "a", signals[0]);
  park(io, queue, log, "b", signals[1]);
  park(io, queue, log, "c", signals[2]);
  io.poll();
  ASSERT_EQ(size_of(queue), 3u);

  signals[1].emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"b aborted"}));
  EXPECT_EQ(left, 1) << "the primitive hears of the waiter that left";
  EXPECT_EQ(size_of(queue), 2u);

  {
    auto lock = queue.lock();
    queue.wake_front(lock);
  }
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"b aborted", "a"}));

  // A cancellation that comes after the wake finds nothing to take back.
  signals[0].emit(asio::cancellation_type::terminal);
  {
    auto lock = queue.lock();
    queue.wake_all(lock);
  }
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"b aborted", "a", "c"}));
  EXPECT_EQ(left, 1);
}

TEST(WaiterQueue, AdmittedCallerNeverQueuesAndADestroyedQueueAbortsItsWaiters) {
  asio::io_context io;
  auto queue = std::make_unique<WaiterQueue>();
  std::vector<std::string> log;
  asio::cancellation_signal unused;
  park(io, *queue, log, "parked", unused);
  bool admitted = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await queue->wait([](const WaiterQueue::Lock&) { return true; });
        admitted = true;
      },
      [](std::exception_ptr) {});
  io.poll();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(size_of(*queue), 1u);

  queue.reset();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"parked aborted"}));
  unused.emit(asio::cancellation_type::terminal);  // after the queue: harmless
  io.poll();
  EXPECT_TRUE(io.stopped()) << "nothing is left waiting";
}

}  // namespace
}  // namespace pelorix

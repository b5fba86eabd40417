// The server-wide budget for large request bodies: who waits, in which
// order, that a body larger than the whole budget still gets through, that
// a wait given up (its connection gone) is never handed bytes, and what a
// body pays as its bytes arrive.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/body_budget.hpp"

namespace pelorix {
namespace {

// Each holder takes `bytes`, notes its name when its ticket comes, and
// keeps the ticket in its slot until the test gives it back.
struct Scenario {
  asio::io_context io;
  BodyBudget budget{100};
  std::vector<std::string> order;  // names in the order their tickets came
  std::vector<std::optional<BodyBudget::Ticket>> held;

  void take(std::string name, std::size_t bytes, asio::cancellation_slot cancel = {}) {
    held.reserve(8);  // the holders keep their slots by index
    held.emplace_back();
    std::size_t slot = held.size() - 1;
    asio::co_spawn(io, [](Scenario* s, std::string name, std::size_t bytes, std::size_t slot) -> awaitable<void> {
      auto ticket = co_await s->budget.take(bytes);
      s->order.push_back(name);
      s->held[slot].emplace(std::move(ticket));
    }(this, std::move(name), bytes, slot), asio::bind_cancellation_slot(cancel, [](std::exception_ptr) {}));
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void give_back(std::size_t slot) {
    held[slot].reset();
    settle();
  }
};

TEST(BodyBudget, BodiesWaitForRoomInArrivalOrder) {
  Scenario s;
  s.take("a", 60);
  s.take("b", 60);  // no room while a holds 60
  s.take("c", 10);  // would fit, but comes after b
  s.settle();
  EXPECT_EQ(s.order, (std::vector<std::string>{"a"}));
  s.give_back(0);
  EXPECT_EQ(s.order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.budget.held(), 70u);
  s.give_back(1);
  s.give_back(2);
  EXPECT_EQ(s.budget.held(), 0u);
}

TEST(BodyBudget, BodyLargerThanTheBudgetProceedsAlone) {
  Scenario s;
  s.take("small", 10);
  s.take("huge", 1000);
  s.settle();
  EXPECT_EQ(s.order, (std::vector<std::string>{"small"}));
  s.give_back(0);
  EXPECT_EQ(s.order, (std::vector<std::string>{"small", "huge"}));
  s.take("next", 1);
  s.settle();
  EXPECT_EQ(s.order.size(), 2u);  // huge holds all of it
  s.give_back(1);
  EXPECT_EQ(s.order.back(), "next");
}

TEST(BodyBudget, AWaitGivenUpIsNeverHandedBytes) {
  Scenario s;
  asio::cancellation_signal gone;
  s.take("a", 60);
  s.take("dropped", 60, gone.slot());
  s.settle();
  gone.emit(asio::cancellation_type::terminal);
  s.settle();
  s.give_back(0);
  EXPECT_EQ(s.order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(s.budget.held(), 0u) << "bytes handed to a wait nobody awaits are never given back";
  s.take("next", 100);
  s.settle();
  EXPECT_EQ(s.order.back(), "next");
}

TEST(BodyBudget, ABodyPaysForWhatHasArrivedASliceAhead) {
  constexpr std::uint64_t piece = 64 << 10;
  constexpr std::size_t capacity = 512u << 20;
  struct Case {
    std::uint64_t received, most;
    std::uint64_t cover;  // what the next payment covers
    std::size_t cost;     // what the body then holds
  } cases[] = {
      // A 256 MiB body that has sent 1 MiB holds 3 x (1 MiB + a read + a slice), not 3 x 256 MiB.
      {1 << 20, 256u << 20, (2 << 20) + piece, 3 * ((2u << 20) + piece)},
      // Never past its declared length ...
      {(3 << 20) / 2, 2 << 20, 2 << 20, 6u << 20},
      // ... nor past the whole budget.
      {200u << 20, 256u << 20, (201u << 20) + piece, capacity},
      // Nothing at all below the large-body size.
      {0, 512 << 10, 512 << 10, 0},
  };
  for (const auto& c : cases) {
    const auto cover = next_cover(c.received, piece, c.most);
    EXPECT_EQ(cover, c.cover) << c.received;
    EXPECT_EQ(body_cost(cover, capacity), c.cost) << c.received;
  }
}

TEST(BodyBudget, SlicesTakenOneAfterAnotherAreGivenBackTogether) {
  Scenario s;
  std::optional<BodyBudget::Ticket> whole;
  asio::co_spawn(s.io, [](Scenario* s, std::optional<BodyBudget::Ticket>* whole) -> awaitable<void> {
    BodyBudget::Ticket held;
    for (int i = 0; i < 3; ++i) held.merge(co_await s->budget.take(20));
    whole->emplace(std::move(held));
  }(&s, &whole), [](std::exception_ptr) {});
  s.settle();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->units(), 60u);
  EXPECT_EQ(s.budget.held(), 60u);
  whole.reset();
  EXPECT_EQ(s.budget.held(), 0u);
}

}  // namespace
}  // namespace pelorix

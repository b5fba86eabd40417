// The server-wide budget for large replies waiting on their clients: room
// at once, a bounded wait in a waiting room of the same size, refusal when
// that is full, when the wait runs out or when the connection is cut; and
// the setting that sizes it.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/reply_budget.hpp"

namespace pelorix {
namespace {

using std::chrono::milliseconds;

struct Replies {
  // Unset while the reply waits, then its ticket or none.
  using Outcome = std::optional<std::optional<ReplyBudget::Ticket>>;

  asio::io_context io;
  ReplyBudget budget{100};
  AsyncEvent cut;
  std::vector<Outcome> outcome = std::vector<Outcome>(8);  // one per reply, by slot
  std::size_t next = 0;

  std::size_t take(std::size_t bytes, milliseconds wait = milliseconds(60'000)) {
    const std::size_t slot = next++;
    asio::co_spawn(io, [](Replies* r, std::size_t bytes, milliseconds wait, std::size_t slot) -> awaitable<void> {
      auto got = co_await r->budget.take(bytes, wait, r->cut);
      r->outcome[slot].emplace(std::move(got));
    }(this, bytes, wait, slot), [](std::exception_ptr) {});
    settle();
    return slot;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  bool waiting(std::size_t slot) const { return !outcome[slot]; }
  bool got_room(std::size_t slot) const { return outcome[slot] && *outcome[slot]; }
  bool refused(std::size_t slot) const { return outcome[slot] && !*outcome[slot]; }
};

TEST(ReplyBudget, RoomAtOnceThenAWaitOfTheSameSizeThenRefusal) {
  Replies r;
  auto a = r.take(70);
  auto b = r.take(60);  // no room: waits, and fills the waiting room
  auto c = r.take(50);  // no room and no seat to wait in: refused at once
  EXPECT_TRUE(r.got_room(a));
  EXPECT_TRUE(r.waiting(b));
  EXPECT_TRUE(r.refused(c));
  r.outcome[a]->reset();  // a is written
  r.settle();
  EXPECT_TRUE(r.got_room(b));
  EXPECT_EQ(r.budget.held(), 60u);
  auto d = r.take(40);  // b's seat in the waiting room is free again
  EXPECT_TRUE(r.got_room(d));
}

TEST(ReplyBudget, AWaitEndsAtItsLimitOrAtTheCutWithNothingHeld) {
  Replies r;
  auto a = r.take(100);
  auto b = r.take(10, milliseconds(20));
  EXPECT_TRUE(r.waiting(b));
  r.io.restart();
  r.io.run_for(milliseconds(200));
  EXPECT_TRUE(r.refused(b));
  auto c = r.take(10);
  EXPECT_TRUE(r.waiting(c));
  r.cut.raise();
  r.settle();
  EXPECT_TRUE(r.refused(c));
  r.outcome[a]->reset();
  r.settle();
  EXPECT_EQ(r.budget.held(), 0u) << "a refused wait never holds room";
}

TEST(ReplyBudget, AReplyLargerThanTheBudgetTakesAllOfIt) {
  Replies r;
  auto a = r.take(1000);
  ASSERT_TRUE(r.got_room(a));
  EXPECT_EQ((*r.outcome[a])->units(), 100u);
  EXPECT_TRUE(r.waiting(r.take(1)));
}

TEST(ReplyBudget, TheSettingTakesWholeMebibytesInItsRange) {
  struct Case {
    const char* value;
    std::size_t bytes;  // 0: refused
  } cases[] = {{"128", 128u << 20}, {"1", 1u << 20}, {"65536", std::size_t{65536} << 20}, {"0", 0},
               {"65537", 0},        {"", 0},          {"12M", 0},                          {" 8", 0}};
  for (const auto& c : cases) {
    auto bytes = reply_budget_with(c.value);
    if (c.bytes == 0) {
      EXPECT_FALSE(bytes) << c.value;
    } else {
      EXPECT_EQ(bytes, c.bytes) << c.value;
    }
  }
}

}  // namespace
}  // namespace pelorix

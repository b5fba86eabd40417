// The room one request's reply holds in the reply budget: taken before the
// reply is built and handed on to it, topped up or given back when the
// reply turns out larger or small, and a 503 that says whether the command
// ran when there is none in time.
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "server/reply_room.hpp"

namespace pelorix {
namespace {

using std::chrono::milliseconds;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kBudget = 1024 * kKiB;

struct Request {
  explicit Request(milliseconds wait = milliseconds(60'000)) : room(conn, budget, wait) {}

  // Unset while the command's take waits; then whether it got its room.
  std::optional<bool> took;
  void take(std::size_t bytes) {
    asio::co_spawn(io, [](Request* r, std::size_t bytes) -> awaitable<void> {
      try {
        co_await r->room.take(bytes);
        r->took = true;
      } catch (const AppError&) {
        r->took = false;
      }
    }(this, bytes), [](std::exception_ptr) {});
    io.restart();
    io.poll();
  }
  void settle() {
    io.restart();
    io.run();
  }
  // The reply of `bytes` as it is to be written.
  HttpResponse fit(std::size_t bytes) {
    HttpResponse res = http_json_text_response(std::string(bytes, ' '));
    asio::co_spawn(io, room.fit(res), [](std::exception_ptr) {});
    settle();
    return res;
  }

  asio::io_context io;
  ReplyBudget budget{kBudget};
  HttpConnection conn{asio::ip::tcp::socket(io)};
  RequestReplyRoom room;
};

TEST(RequestReplyRoom, RoomTakenBeforeTheReplyIsBuiltIsTheRoomItGoesOutOn) {
  struct Case {
    std::size_t early;  // 0: the command took none
    std::size_t reply;
    std::size_t held;   // by the reply once fitted
  } cases[] = {
      {400 * kKiB, 400 * kKiB, 400 * kKiB},  // handed on, not charged again
      {400 * kKiB, 500 * kKiB, 500 * kKiB},  // the file grew: the rest is taken
      {400 * kKiB, 1 * kKiB, 0},             // the command failed: a small error goes out without it
      {0, 500 * kKiB, 500 * kKiB},           // a size nobody knew before: taken when ready
      {3 * kBudget, 3 * kBudget, kBudget},   // larger than the budget: all of it, once
  };
  for (const auto& c : cases) {
    Request r;
    if (c.early > 0) {
      r.take(c.early);
      ASSERT_EQ(r.took, true) << c.early;
      EXPECT_EQ(r.budget.held(), std::min(c.early, kBudget));
    }
    auto res = r.fit(c.reply);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(r.room.held(), c.held) << c.early << " " << c.reply;
    EXPECT_EQ(r.budget.held(), c.held);
    r.room.release();
    EXPECT_EQ(r.budget.held(), 0u);
  }
}

TEST(RequestReplyRoom, NoRoomInTimeIsA503ThatSaysWhetherTheCommandRan) {
  struct Case {
    bool early;  // the command asked before building its reply
    bool cut;    // the connection is cut while it waits
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    Request r(c.cut ? milliseconds(60'000) : milliseconds(20));
    RequestReplyRoom other(r.conn, r.budget, milliseconds(0));  // another request's reply, unread
    asio::co_spawn(r.io, other.take(kBudget), [](std::exception_ptr) {});
    r.settle();
    ASSERT_EQ(r.budget.held(), kBudget);
    if (c.early) {
      r.take(400 * kKiB);
      if (c.cut) {
        EXPECT_FALSE(r.took) << "waits for room";
        r.conn.cut_notice.raise();
      }
      r.settle();
      EXPECT_EQ(r.took, false);
    }
    auto res = r.fit(c.early ? 1 * kKiB : 400 * kKiB);
    EXPECT_EQ(res.result(), http::status::service_unavailable);
    EXPECT_EQ(res.body(), c.early ? kRoomRefusedEarly : kRoomRefusedLate);
    EXPECT_EQ(res[http::field::retry_after], c.cut ? "60" : "1");
    EXPECT_EQ(r.budget.held(), kBudget) << "the refused request holds nothing";
  }
}

}  // namespace
}  // namespace pelorix

// Name lookups: a caller that gives up is let go at once, whatever its
// lookup thread is still doing, and what abandoned lookups hold is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/name_lookup.hpp"
#include "base/race.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver whose every call waits until released, as one asking a DNS
// server that never answers would; it counts the calls per name.
class StuckResolver {
 public:
  NameLookupResult operator()(const std::string& host, std::uint16_t port) {
    // The call is counted before it blocks, so a test can see lookups that are still stuck.
    std::unique_lock lock(mu_);
    ++calls_[host];
    // Stuck calls and wait_calls sleep on the same condition variable, so all must be woken:
    // waking just one could pick a stuck call, whose condition is still false, and leave
    // wait_calls asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {{}, {asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), port)}};
  }
  void release() {
    std::lock_guard lock(mu_);
    // Nothing sets this back to false, so a call that begins after the release returns without
    // waiting.
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls in all have begun.
  void wait_calls(int n) {
    std::unique_lock lock(mu_);
    // The result is dropped on purpose of the checks that follow: after 10 s the wait gives up,
    // and the count expected next fails instead of the test hanging.
    cv_.wait_for(lock, 10s, [&] { return total_locked() >= n; });
  }
  int calls(const std::string& host) {
    std::lock_guard lock(mu_);
    return calls_[host];
  }
  int total() {
    std::lock_guard lock(mu_);
    return total_locked();
  }

 private:
  // The caller must hold mu_. It is not recursive, so the predicate in wait_calls, which runs with
  // the lock held, has to use this and not total().
  int total_locked() const {
    int n = 0;
    for (const auto& [host, count] : calls_) n += count;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  bool released_ = false;
};

// The lookup raced against a timer of `limit`: the answer, or none when the
// timer came first.
awaitable<std::optional<NameLookupResult>> within(NameLookups& lookups, std::string host,
                                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The order fixes the meaning of index() below: 0 is the lookup, 1 the timer. When the timer
  // wins, race cancels the lookup, and that is how these tests give one up.
  auto racing = race(lookups.lookup(std::move(host), 22), timer.async_wait(asio::use_awaitable));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

TEST(NameLookup, AGivenUpLookupLetsItsCallerGoAtOnceAndAFloodOfOneNameTakesOneThread) {
  StuckResolver stuck;
  // The lambda refers to `stuck` instead of copying it, as its mutex cannot be copied. The 4 is
  // the limit on lookup threads that the next test fills.
  NameLookups lookups([&](const std::string& h, std::uint16_t p) { return stuck(h, p); }, 4);
  asio::io_context io;
  std::vector<std::future<std::optional<NameLookupResult>>> waits;
  for (int i = 0; i < 50; ++i) waits.push_back(asio::co_spawn(io, within(lookups, "dead.example", 50ms), asio::use_future));
  const auto start = Clock::now();
  // run() returns once all 50 coroutines have ended. The resolver is still stuck then, so coming
  // back within 5 s shows that no caller waited for it; the bound is far above the 50 ms limit to
  // allow for a slow machine.
  io.run();
  EXPECT_LT(Clock::now() - start, 5s);
  for (auto& w : waits) EXPECT_FALSE(w.get().has_value());
  EXPECT_EQ(stuck.calls("dead.example"), 1);
  EXPECT_EQ(lookups.threads(), 1u);
  // The one lookup thread is still waiting inside `stuck` and would never return without this.
  stuck.release();
}

TEST(NameLookup, LookupsPastTheThreadsWaitAndThoseGivenUpAreNeverMade) {
  StuckResolver stuck;
  NameLookups lookups([&](const std::string& h, std::uint16_t p) { return stuck(h, p); }, 4);
  {
    asio::io_context io;
    std::vector<std::future<std::optional<NameLookupResult>>> waits;
    // Forty different names cannot share a lookup as one name does, so four occupy the threads and
    // 36 are left queued.
    for (int i = 0; i < 40; ++i)
      waits.push_back(asio::co_spawn(io, within(lookups, "dead" + std::to_string(i) + ".example", 50ms),
                                     asio::use_future));
    io.run();
    for (auto& w : waits) EXPECT_FALSE(w.get().has_value());
  }
  // The callers' timers say nothing of how far the lookup threads have got, so the test waits for
  // all four to be inside the resolver before it counts and releases them.
  stuck.wait_calls(4);
  EXPECT_EQ(lookups.threads(), 4u);
  // Once the threads are free, a new name is answered, and none of the
  // queued names whose callers left is looked up.
  stuck.release();
  asio::io_context io;
  auto fresh = asio::co_spawn(io, within(lookups, "alive.example", 10s), asio::use_future);
  io.run();
  auto got = fresh.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->error);
  ASSERT_EQ(got->endpoints.size(), 1u);
  EXPECT_EQ(got->endpoints[0].port(), 22);
  // Four stuck names and alive.example make 5. Each abandoned name still taken from the queue
  // would raise the total.
  EXPECT_EQ(stuck.total(), 5);
}

TEST(NameLookup, WaitersOfOneNameShareItsAnswer) {
  StuckResolver stuck;
  NameLookups lookups([&](const std::string& h, std::uint16_t p) { return stuck(h, p); }, 4);
  asio::io_context io;
  auto a = asio::co_spawn(io, within(lookups, "db.example", 10s), asio::use_future);
  auto b = asio::co_spawn(io, within(lookups, "db.example", 10s), asio::use_future);
  // The release comes from another thread because io.run() holds this one until both waiters are
  // answered. The sleep gives the second waiter time to join the lookup that the first began.
  std::thread releaser([&] {
    stuck.wait_calls(1);
    std::this_thread::sleep_for(20ms);
    stuck.release();
  });
  io.run();
  releaser.join();
  for (auto* f : {&a, &b}) {
    auto got = f->get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->endpoints.at(0).address().to_string(), "192.0.2.7");
  }
  EXPECT_EQ(stuck.calls("db.example"), 1);
}

TEST(NameLookup, ABlockingWaitEndsAtItsDeadlineAndLiteralsNeedNoThread) {
  StuckResolver stuck;
  NameLookups lookups([&](const std::string& h, std::uint16_t p) { return stuck(h, p); }, 2);
  const auto start = Clock::now();
  auto late = lookups.lookup_until("dead.example", 3306, Clock::now() + 50ms);
  EXPECT_EQ(late.error, asio::error::timed_out);
  EXPECT_LT(Clock::now() - start, 5s);

  for (const char* literal : {"127.0.0.1", "::1"}) {
    // This deadline has passed by the time it is checked, so only an answer that needs no waiting
    // can come back without an error.
    auto got = lookups.lookup_until(literal, 3306, Clock::now());
    EXPECT_FALSE(got.error) << literal;
    ASSERT_EQ(got.endpoints.size(), 1u);
    EXPECT_EQ(got.endpoints[0].address().to_string(), literal);
  }
  // The one call is for dead.example; neither literal reached the resolver.
  EXPECT_EQ(stuck.total(), 1);
  stuck.release();
}

TEST(NameLookup, TheSystemResolverAnswersAName) {
  asio::io_context io;
  auto known = asio::co_spawn(io, lookup_host("localhost", 80), asio::use_future);
  io.run();
  auto got = known.get();
  EXPECT_FALSE(got.error) << got.error.message();
  ASSERT_FALSE(got.endpoints.empty());
  EXPECT_TRUE(got.endpoints[0].address().is_loopback());
  EXPECT_EQ(got.endpoints[0].port(), 80);
}

}  // namespace
}  // namespace pelorix

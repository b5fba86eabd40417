// Connection loops: each loop is one thread, connections are dealt out in
// turn, a handler that throws does not end its loop (unless start-up set an
// escape handler), loops that cannot have their descriptors fail to be made
// instead of failing later, and the loops stop and join when destroyed even
// with work still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/io_loops.hpp"

namespace pelorix {
namespace {

std::thread::id thread_of(asio::io_context& io) {
  std::promise<std::thread::id> id;
  auto got = id.get_future();
  asio::post(io, [&] { id.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return got.get();
}

TEST(IoLoops, DealsLoopsInTurnEachRunByOneThreadOfItsOwn) {
  IoLoops loops(3);
  ASSERT_EQ(loops.size(), 3u);
  std::vector<asio::io_context*> dealt;
  for (int i = 0; i < 6; ++i) dealt.push_back(&loops.next());
  EXPECT_EQ(std::set<asio::io_context*>(dealt.begin(), dealt.begin() + 3).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dealt[i], dealt[i + 3]) << "turn " << i;

  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    auto first = thread_of(*dealt[i]);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(thread_of(*dealt[i]), first) << "loop " << i;
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST(IoLoops, AHandlerThatThrowsLeavesItsLoopRunning) {
  IoLoops loops(1);
  auto& io = loops.next();
  auto before = thread_of(io);
  asio::post(io, [] { throw std::runtime_error("handler fault"); });
  EXPECT_EQ(thread_of(io), before);
}

std::promise<std::string> g_escaped;

TEST(IoLoops, AFaultThatEscapesGoesToTheEscapeHandlerWhileOneIsSet) {
  IoLoops loops(1);
  auto& io = loops.next();
  set_escape_handler([](const std::string& description) { g_escaped.set_value(description); });
  auto escaped = g_escaped.get_future();
  asio::post(io, [] { throw std::runtime_error("fault at start"); });
  ASSERT_EQ(escaped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(escaped.get().find("fault at start"), std::string::npos);
  set_escape_handler(nullptr);
}

// Made lazily, a loop's reactor failed inside the first accept on it, where
// the failure was lost and start-up hung.
TEST(IoLoops, LoopsThatCannotHaveTheirDescriptorsFailToBeMade) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
  rlimit tight = saved;
  tight.rlim_cur = open + 4;  // one loop's reactor at most
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool threw = false;
  try {
    IoLoops loops(4);
  } catch (const boost::system::system_error&) {
    threw = true;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(threw);
  IoLoops fine(4);
  EXPECT_EQ(fine.size(), 4u);
}

TEST(IoLoops, StopsAndJoinsWithWorkStillQueued) {
  std::atomic<int> ran{0};
  {
    IoLoops loops(2);
    for (int i = 0; i < 2; ++i) {
      auto& io = loops.next();
      for (int k = 0; k < 1000; ++k) {
        asio::post(io, [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++ran;
        });
      }
    }
  }
  // The destructor returned without running the queue out (20 s per loop).
  EXPECT_LT(ran.load(), 100);
}

}  // namespace
}  // namespace pelorix

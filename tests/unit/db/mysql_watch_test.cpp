// A watched wait of the MySQL client ends at the job's deadline or when a
// stop flag is raised, whatever time-out the client asked for.
#include "db/mysql_watch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pelorix::db {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2];
};

TEST(MysqlWatch, AWaitEndsAtTheDeadlineOrAStopNotAtTheClientsTimeOut) {
  SocketPair s;
  std::atomic<bool> stop{false};
  {
    MysqlWatch watch(Clock::now() + 300ms, {&stop});
    auto start = Clock::now();
    EXPECT_EQ(watch.wait(s.fd[0], true, 60000), 0);
    EXPECT_EQ(watch.stopped(), WatchStop::Deadline);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {
    MysqlWatch watch(Clock::now() + 60s, {&stop});
    std::thread raiser([&] {
      std::this_thread::sleep_for(100ms);
      stop = true;
    });
    auto start = Clock::now();
    EXPECT_EQ(watch.wait(s.fd[0], true, -1), 0);
    raiser.join();
    EXPECT_EQ(watch.stopped(), WatchStop::Stopped);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  stop = false;
  MysqlWatch watch(Clock::now() + 60s, {&stop});
  ASSERT_EQ(::write(s.fd[1], "x", 1), 1);
  EXPECT_GT(watch.wait(s.fd[0], true, -1), 0);
  EXPECT_EQ(watch.stopped(), WatchStop::None);
}

}  // namespace
}  // namespace pelorix::db

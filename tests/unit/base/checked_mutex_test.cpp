// Checked locks: debug builds know the holding thread and turn a second
// lock by the same thread into an abort instead of a deadlock.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/checked_mutex.hpp"
#include "skip_in_release.hpp"

namespace pelorix {
namespace {

// Covers read, write and no lock on one mutex, asking both the locking thread and a second one
// each time.
TEST(CheckedMutex, HeldOnlyByTheThreadThatLockedIt) {
  SKIP_IN_RELEASE();
  CheckedSharedMutex m;
  EXPECT_FALSE(m.held());
  EXPECT_FALSE(m.held_shared());
  {
    std::shared_lock reading(m);
    EXPECT_FALSE(m.held()) << "a read lock is not exclusive";
    EXPECT_TRUE(m.held_shared());
    // The flag starts as true, so the check passes only if the other thread ran and was told
    // false; joining it at once makes the flag ready to read.
    bool read_elsewhere = true;
    std::thread([&] { read_elsewhere = m.held_shared(); }).join();
    EXPECT_FALSE(read_elsewhere);
  }
  EXPECT_FALSE(m.held_shared());
  std::unique_lock lock(m);
  EXPECT_TRUE(m.held());
  EXPECT_TRUE(m.held_shared());
  bool elsewhere = true;
  std::thread([&] { elsewhere = m.held(); }).join();
  EXPECT_FALSE(elsewhere);
  lock.unlock();
  EXPECT_FALSE(m.held());
}

TEST(CheckedMutexDeathTest, LockingWhatTheThreadHoldsAborts) {
  SKIP_IN_RELEASE();
  // In this style each death statement runs in a newly started copy of the test binary. The abort
  // ends that child alone, and the mutexes here stay unlocked for the next statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CheckedMutex plain;
  EXPECT_DEATH(
      {
        std::lock_guard first(plain);
        std::lock_guard second(plain);
      },
      "already holds");
  CheckedSharedMutex shared;
  EXPECT_DEATH(
      {
        std::unique_lock writing(shared);
        std::shared_lock reading(shared);
      },
      "holds for writing");
  EXPECT_DEATH(
      {
        std::shared_lock first(shared);
        std::shared_lock second(shared);
      },
      "already holds");
}

}  // namespace
}  // namespace pelorix

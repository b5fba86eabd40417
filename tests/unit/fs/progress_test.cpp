#include <gtest/gtest.h>

#include "fs/progress.hpp"

using namespace pelorix::files;
using namespace std::chrono_literals;

// At most one event per 200 ms, counted strictly, and the interval restarts
// at each event rather than on a fixed grid.
TEST(ProgressThrottle, FiresOnlyAfterMoreThanTheIntervalSinceTheLastEvent) {
  const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  ProgressThrottle throttle(t0);
  EXPECT_FALSE(throttle.due(t0));
  EXPECT_FALSE(throttle.due(t0 + 200ms));
  EXPECT_TRUE(throttle.due(t0 + 200ms + 1ns));
  EXPECT_FALSE(throttle.due(t0 + 399ms));
  EXPECT_FALSE(throttle.due(t0 + 400ms + 1ns));
  EXPECT_TRUE(throttle.due(t0 + 401ms));
  EXPECT_TRUE(throttle.due(t0 + 5s));
}

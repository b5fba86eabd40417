// The HTTP time limits: the one test setting that shortens them, the stop's
// grace, and the deadline that bounds a body (or a reply) by its pace as
// well as by its stalls.
#include <gtest/gtest.h>

#include "server/http_limits.hpp"

namespace pelorix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HttpLimitsTest, TheTestSettingTakesWholeMillisecondsInItsRange) {
  struct Case {
    const char* value;
    long long ms;  // 0: refused
  } cases[] = {
      {"1500", 1500}, {"100", 100}, {"3600000", 3600000}, {"99", 0},  {"3600001", 0},
      {"", 0},        {"15s", 0},   {" 1500", 0},         {"-500", 0}, {"1e3", 0},
  };
  for (const auto& c : cases) {
    auto limits = http_limits_with(c.value);
    if (c.ms == 0) {
      EXPECT_FALSE(limits) << c.value;
      continue;
    }
    ASSERT_TRUE(limits) << c.value;
    EXPECT_EQ(limits->header, milliseconds(c.ms));
    EXPECT_EQ(limits->keep_alive, milliseconds(c.ms));
    EXPECT_EQ(limits->stall, milliseconds(c.ms));
  }
}

TEST(HttpLimitsTest, ABodyMustKeepItsPaceAsWellAsNeverStall) {
  HttpLimits limits;  // 30 s stall, 16 KiB/s
  const auto now = std::chrono::steady_clock::now();
  // Just begun: the stall limit alone.
  EXPECT_NEAR(std::chrono::duration<double>(transfer_deadline(limits, now, 0) - now).count(), 30, 0.5);
  // Begun 40 s ago with 1 KiB in: its pace ran out 9.9 s ago.
  EXPECT_LT(transfer_deadline(limits, now - seconds(40), 1024), now);
  // Begun 40 s ago with 16 MiB in: a byte is due within the stall limit.
  EXPECT_NEAR(std::chrono::duration<double>(transfer_deadline(limits, now - seconds(40), 16 << 20) - now).count(), 30,
              0.5);
}

TEST(HttpLimitsTest, TheStopGraceTakesWholeSecondsInItsRange) {
  struct Case {
    const char* value;
    long long ms;  // -1: refused
  } cases[] = {{"10", 10'000}, {"0", 0}, {"3600", 3'600'000}, {"3601", -1}, {"-1", -1},
               {"", -1},       {"5s", -1}, {"1.5", -1},       {" 10", -1}};
  for (const auto& c : cases) {
    auto grace = stop_grace_with(c.value);
    if (c.ms < 0) {
      EXPECT_FALSE(grace) << c.value;
    } else {
      EXPECT_EQ(grace, milliseconds(c.ms)) << c.value;
    }
  }
}

}  // namespace
}  // namespace pelorix

// The pump's backpressure decisions: when it pauses, when a pause is
// announced and re-armed, what counts as in flight, and when a channel that
// holds the pump without progress is given up.
#include <gtest/gtest.h>

#include <vector>

#include "terminal/output_backpressure.hpp"

namespace pelorix::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = OutputBackpressure::Clock;

ChannelBacklogSample channel(std::string id, std::uint64_t unsent, std::uint64_t written = 0,
                             std::uint64_t serial = 1) {
  return {std::move(id), ChannelBacklog{serial, unsent, written}};
}

TEST(OutputBackpressure, PausesAboveTheThresholdAndAnnouncesOncePerEpisode) {
  struct Case {
    std::uint64_t inflight;
    bool paused;
    bool announce;
  };
  // One tab's figure over time: a pause is announced only when the figure
  // fell to the re-arm level since the last announcement.
  const std::vector<Case> steps{
      {kPauseAbove, false, false},          // exactly at the threshold: no pause
      {kPauseAbove + 1, true, true},        // one byte more: the episode begins
      {5ull << 20, true, false},            // still the same episode
      {2ull << 20, false, false},           // reads again, not re-armed
      {kPauseAbove + 100, true, false},     // so this pause is not announced
      {kRearmAtMost, false, false},         // re-armed
      {kPauseAbove + 1, true, true},        // a new episode
      {0, false, false},
  };
  OutputBackpressure pressure;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto step = pressure.check({channel("c", steps[i].inflight)}, now);
    EXPECT_EQ(step.inflight, steps[i].inflight) << i;
    EXPECT_EQ(step.paused, steps[i].paused) << i;
    EXPECT_EQ(step.announce, steps[i].announce) << i;
    EXPECT_TRUE(step.stalled.empty()) << i;
  }
}

TEST(OutputBackpressure, TheChannelFurthestBehindSetsTheFigureAndNoChannelNone) {
  OutputBackpressure pressure;
  const auto now = Clock::now();
  auto step = pressure.check({channel("fast", 10), channel("slow", 5ull << 20), channel("unclaimed", 0, 0, 0)}, now);
  EXPECT_EQ(step.inflight, 5ull << 20);
  EXPECT_TRUE(step.paused);
  EXPECT_EQ(pressure.check({}, now).inflight, 0u);  // nobody attached: nothing holds the shell
}

TEST(OutputBackpressure, OnlyAChannelThatHoldsThePumpWithoutProgressForTheLimitIsGivenUp) {
  OutputBackpressure pressure;
  const auto t0 = Clock::now();
  const std::uint64_t behind = kPauseAbove + 1;
  // "stuck" writes nothing; "slow" writes a little at every look; "ok" is
  // not holding the pump at all.
  auto look = [&](Clock::duration at, std::uint64_t slow_written, std::uint64_t stuck_serial = 1) {
    auto step = pressure.check(
        {channel("stuck", behind, 7, stuck_serial), channel("slow", behind, slow_written), channel("ok", 100)},
        t0 + at);
    std::vector<std::string> ids;
    for (auto& s : step.stalled) ids.push_back(s.channel_id + "#" + std::to_string(s.backlog.serial));
    return ids;
  };
  EXPECT_TRUE(look(0s, 1).empty());
  EXPECT_TRUE(look(4900ms, 2).empty());
  EXPECT_EQ(look(kStallLimit, 3), std::vector<std::string>{"stuck#1"});

  // A socket that took the id over starts its own count.
  OutputBackpressure fresh;
  pressure = fresh;
  EXPECT_TRUE(look(0s, 1).empty());
  EXPECT_TRUE(look(3s, 2, 2).empty());
  EXPECT_TRUE(look(7s, 3, 2).empty());
  EXPECT_EQ(look(8s, 4, 2), std::vector<std::string>{"stuck#2"});

  // A pause that ended in between starts the count again.
  pressure = fresh;
  EXPECT_TRUE(look(0s, 1).empty());
  EXPECT_FALSE(pressure.check({channel("stuck", 0, 7)}, t0 + 3s).paused);
  EXPECT_TRUE(look(4s, 2).empty());
  EXPECT_TRUE(look(8s, 3).empty());
  EXPECT_EQ(look(9s, 4), std::vector<std::string>{"stuck#1"});
}

}  // namespace
}  // namespace pelorix::terminal

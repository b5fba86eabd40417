// The output pump's backpressure: how much of a tab's output is still on its
// way to the browsers, when the pump must stop reading its shell, when that
// is announced, and which browser has held it up for too long.
//
// A byte is in flight until it is on the socket of every attached channel a
// browser holds open, so the channel furthest behind gives the figure and
// the slowest reading viewer sets the tab's pace. A channel that no socket
// holds yet counts nothing: its frames wait in the hub's bounded queue,
// which nobody drains. The pump pauses while more than kPauseAbove bytes are
// in flight; it announces the first pause of an episode, and a new episode
// begins only once the figure has fallen to kRearmAtMost. A channel that
// keeps the pump paused without writing a byte for kStallLimit is given up,
// so one browser that stopped reading cannot freeze a shared tab.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/hub_emitter.hpp"

namespace pelorix::terminal {

class TerminalTab;

inline constexpr std::uint64_t kPauseAbove = 4ull << 20;
inline constexpr std::uint64_t kRearmAtMost = 1ull << 20;
inline constexpr auto kPausePoll = std::chrono::milliseconds(10);
inline constexpr auto kStallLimit = std::chrono::seconds(5);

struct ChannelBacklogSample {
  std::string channel_id;
  ChannelBacklog backlog;
};

// The backlog of every channel attached to the tab, read under its
// subscriber lock.
std::vector<ChannelBacklogSample> terminal_channel_backlogs(const TerminalTab& tab);

class OutputBackpressure {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    std::uint64_t inflight = 0;
    bool paused = false;    // the shell must not be read now
    bool announce = false;  // the first pause of an episode
    // Channels that held the pump past the stall limit: to be cut (by the
    // serial sampled, so a socket that took the id over since is spared).
    std::vector<ChannelBacklogSample> stalled;
  };

  // One look at the channels: call before each read of the shell and at
  // each poll while paused.
  Step check(const std::vector<ChannelBacklogSample>& channels, Clock::time_point now);

 private:
  // Since when a channel holding the pump has written nothing.
  struct Holding {
    std::uint64_t serial = 0;
    std::uint64_t written = 0;
    Clock::time_point since;
  };

  bool announced_ = false;
  std::map<std::string, Holding> holding_;
};

}  // namespace pelorix::terminal

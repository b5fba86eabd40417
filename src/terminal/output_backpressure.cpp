// The output pump's backpressure; see output_backpressure.hpp.
#include "terminal/output_backpressure.hpp"

#include <algorithm>
#include <utility>

#include "terminal/terminal_tab.hpp"

namespace pelorix::terminal {

std::vector<ChannelBacklogSample> terminal_channel_backlogs(const TerminalTab& tab) {
  return tab.subscribers.read([](const std::map<std::string, Subscriber>& subs) {
    std::vector<ChannelBacklogSample> out;
    out.reserve(subs.size());
    for (const auto& [id, sub] : subs) out.push_back({id, sub.channel->backlog()});
    return out;
  });
}

OutputBackpressure::Step OutputBackpressure::check(const std::vector<ChannelBacklogSample>& channels,
                                                   Clock::time_point now) {
  Step step;
  for (const auto& c : channels) step.inflight = std::max(step.inflight, c.backlog.unsent);
  // Between the two thresholds the flag keeps its value: 5 MiB, 3 MiB, 5 MiB announces once, but a
  // dip to 1 MiB in between would announce again.
  if (step.inflight <= kRearmAtMost) announced_ = false;
  step.paused = step.inflight > kPauseAbove;
  if (!step.paused) {
    // Every channel caught up far enough: stalls are counted afresh.
    holding_.clear();
    return step;
  }
  step.announce = !std::exchange(announced_, true);

  // Rebuilt from this sample alone, so a channel that detached or fell to kPauseAbove loses its
  // entry and its stall time.
  std::map<std::string, Holding> still;
  for (const auto& c : channels) {
    if (c.backlog.unsent <= kPauseAbove) continue;
    auto it = holding_.find(c.channel_id);
    // Any change in the written count restarts the stall clock, and so does a new serial under the
    // same id.
    if (it == holding_.end() || it->second.serial != c.backlog.serial || it->second.written != c.backlog.written) {
      still[c.channel_id] = Holding{c.backlog.serial, c.backlog.written, now};
    } else if (now - it->second.since >= kStallLimit) {
      // Not carried into still: if the channel is sampled again, it starts a fresh kStallLimit
      // instead of being reported at every poll.
      step.stalled.push_back(c);
    } else {
      still[c.channel_id] = it->second;
    }
  }
  holding_ = std::move(still);
  return step;
}

}  // namespace pelorix::terminal

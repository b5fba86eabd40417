// "fs://progress": how far one transfer has come, and the cadence at which a
// transfer reports it. A transfer sends nothing at its start, at most one
// event per 200 ms while copying (right after a piece is written), and one
// final event with done once the destination is complete; a failed transfer
// sends no final event.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/event_names.hpp"
#include "base/json.hpp"

namespace pelorix {
class EventEmitter;
}

namespace pelorix::files {

struct FsProgress {
  std::string task_id;
  std::uint64_t transferred = 0;  // bytes at the destination, counted from the file's start
  std::uint64_t total = 0;        // the source's size
  bool done = false;              // only in the last event of a completed transfer
};

// {taskId, transferred, total, done}.
json to_json(const FsProgress& p);

// Broadcasts one event to every subscriber; a failure to send is dropped
// (progress must never fail the transfer it reports on).
void fs_emit_progress(EventEmitter* emitter, const FsProgress& progress);

// Whether an in-between event is due. The first is due only once more than
// the interval has passed since the transfer started, so a transfer that
// ends sooner reports once, when it is done.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{200};

  explicit ProgressThrottle(Clock::time_point start) : last_(start) {}
  // True, and the interval restarts at `now`, when strictly more than
  // kInterval has passed since the last event (or the start).
  bool due(Clock::time_point now);

 private:
  Clock::time_point last_;
};

}  // namespace pelorix::files

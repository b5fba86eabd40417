// ChatStreamSink: where one model call's streamed progress goes while it
// arrives. Answer and reasoning pieces are sent at once as `delta` and
// `reasoning`; tool-argument progress is thinned to one `toolArgs` per
// 120 ms, so a long argument stream does not flood the browser (the last
// report of a burst may be dropped; the toolCall event that follows carries
// the whole arguments). Make one per model call: the spacing, and the
// promise that a call's first progress report is sent, hold per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/hub_emitter.hpp"

namespace pelorix::ai {

inline constexpr std::chrono::milliseconds kToolArgsSpacing{120};

class ChatStreamSink {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the monotonic clock; tests pass their own.
  explicit ChatStreamSink(Channel channel, std::function<Clock::time_point()> now = Clock::now);

  void text(std::string_view piece);
  void reasoning(std::string_view piece);
  void tool_args(std::string_view tool, std::uint64_t chars);

 private:
  Channel channel_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_tool_args_;
};

}  // namespace pelorix::ai

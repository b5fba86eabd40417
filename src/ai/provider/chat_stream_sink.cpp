#include "ai/provider/chat_stream_sink.hpp"

#include <utility>

#include "ai/provider/ai_event.hpp"

namespace pelorix::ai {

ChatStreamSink::ChatStreamSink(Channel channel, std::function<Clock::time_point()> now)
    : channel_(std::move(channel)), now_(std::move(now)) {}

void ChatStreamSink::text(std::string_view piece) { channel_send(channel_, event::delta(piece)); }

void ChatStreamSink::reasoning(std::string_view piece) { channel_send(channel_, event::reasoning(piece)); }

void ChatStreamSink::tool_args(std::string_view tool, std::uint64_t chars) {
  auto now = now_();
  // A clock reading earlier than the kept time drops too: never two events
  // closer than the spacing, whatever the clock does.
  if (last_tool_args_ && (now < *last_tool_args_ || now - *last_tool_args_ < kToolArgsSpacing)) return;
  last_tool_args_ = now;
  channel_send(channel_, event::tool_args(tool, chars));
}

}  // namespace pelorix::ai

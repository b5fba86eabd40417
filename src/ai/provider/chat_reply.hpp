// The reply side of the chat-completions wire: the stream accumulator fed
// by each "data: " payload, the whole-body reply, and the token usage in
// the several shapes providers report it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider/chat_stream_sink.hpp"
#include "ai/provider/chat_types.hpp"
#include "ai/provider/reply_limit.hpp"
#include "ai/provider/sse_reader.hpp"
#include "records/value_view.hpp"
#include "base/json.hpp"

namespace pelorix::ai {

// What one streamed reply has said so far. Tool calls are gathered by
// their stream index; pieces of the same index are joined. The texts
// assembled (answer, reasoning, call names and arguments) stay within
// `limit` bytes in all, the calls within kMaxToolCalls.
struct StreamAccumulator {
  struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::string content;
  std::string reasoning;
  std::string finish_reason;
  Usage usage;
  std::map<std::uint64_t, PendingCall> calls;
  std::size_t limit = kMaxReplyBytes;
  std::size_t assembled = 0;
};

// One payload: updates `acc` and sends the text, reasoning and tool-argument
// progress to `sink`. A payload that is not a JSON object is skipped; only
// the first choice is read; a usage report counts only when it holds a
// non-zero prompt or completion count (the last such wins). The payload is
// read member by member from its checked text, building no tree. Throws
// the size error past the accumulator's limit and too_many_tool_calls for
// one call index more than kMaxToolCalls.
void parse_stream_chunk(std::string_view payload, StreamAccumulator& acc, ChatStreamSink& sink);

// The accumulator as the call's result, tool calls by ascending index (none
// skipped, even without id or name).
ChatResult finish_stream(StreamAccumulator acc);

// One streamed reply assembled as its bytes arrive: payloads go into the
// accumulator (and their progress to the sink) at once, nothing of the
// stream is kept but an unfinished line. A body that has shown no "data: "
// line yet is kept too, so a provider that ignored `stream` and sent one
// JSON document can still be read. More than `limit` bytes in all fails
// with "模型响应过大（…）".
class StreamReply {
 public:
  explicit StreamReply(ChatStreamSink& sink, std::size_t limit = kMaxReplyBytes)
      : sink_(sink), limit_(limit), sse_(limit) {
    acc_.limit = limit;
  }

  // The next piece of the body; false once "[DONE]" ended the stream.
  bool feed(std::string_view bytes);
  // The answer once the body has ended or "[DONE]" came: the accumulator,
  // or the whole reply when the body held no "data: " line but is JSON (its
  // "响应缺少 choices" then is the call's outcome).
  ChatResult finish();

 private:
  ChatStreamSink& sink_;
  const std::size_t limit_;
  std::size_t received_ = 0;
  SseReader sse_;
  StreamAccumulator acc_;
  std::string plain_;
};

// A whole-body reply, `reply` being its checked text: the first choice's
// message, its tool calls (those that do not read as a ToolCall skipped),
// finish reason and usage, read member by member. Throws AiProvider
// "响应缺少 choices" without a non-empty choices array, and
// too_many_tool_calls for a message listing more than kMaxToolCalls.
ChatResult parse_whole_reply(const records::CheckedView& reply);

// Token counts from a usage object of any of the known shapes; zeros for
// null or anything unreadable.
Usage parse_usage(const records::CheckedView& usage);

// The first key path (one key, or a key then a key inside it) that yields
// an unsigned count, as an integer or a decimal text; 0 when none does.
std::uint64_t json_path_u64(const records::CheckedView& value,
                            std::initializer_list<std::vector<std::string_view>> paths);

}  // namespace pelorix::ai

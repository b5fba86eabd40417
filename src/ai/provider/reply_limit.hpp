// How many bytes one model request may bring back from its provider: the
// streamed body, a whole-body reply, an error body, and so also one line of
// an event stream, and the text a stream assembles (which replacement
// characters for bad bytes could otherwise make three times the body). A provider is a peer like any other; unbounded, one
// answer of gigabytes would be held whole, then sent on and stored in the
// conversation. Past the limit the call ends with this error, and a stream
// that ran past it is not asked again as a whole body (which would be at
// least as large).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelorix::ai {

inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// How many tool calls one reply may ask for. Each call is run, reported,
// kept in the history and sent back with the next request; a reply of
// hundreds of thousands of tiny calls would cost far more than its bytes.
inline constexpr std::size_t kMaxToolCalls = 128;

// AiProvider "模型响应过大（超过 16 MiB）" for the limit in whole MiB, else in bytes.
inline AppError reply_too_large(std::size_t limit = kMaxReplyBytes) {
  std::string size = limit >= (1u << 20) && limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                                     : std::to_string(limit) + " 字节";
  return AppError(ErrorKind::AiProvider, "模型响应过大（超过 " + size + "）");
}

// Appends a piece of a reply (its body, or a line of its stream) to `text`,
// the caller having checked it against `limit`. Once the text passes 1 MiB
// it is given room for the whole limit at once: a block that large is
// mapped on its own and its pages are taken only as bytes arrive, so the
// text is never copied to grow, and no outgrown copies stay behind in the
// heap, where they would count against the server for the rest of its life.
inline void append_reply_bytes(std::string& text, std::string_view piece, std::size_t limit = kMaxReplyBytes) {
  constexpr std::size_t kRoomAt = 1u << 20;
  if (text.size() + piece.size() > kRoomAt && text.capacity() < limit) text.reserve(limit);
  text.append(piece);
}

// AiProvider "模型返回的工具调用过多（超过 128 个）".
inline AppError too_many_tool_calls() {
  return AppError(ErrorKind::AiProvider, "模型返回的工具调用过多（超过 " + std::to_string(kMaxToolCalls) + " 个）");
}

}  // namespace pelorix::ai

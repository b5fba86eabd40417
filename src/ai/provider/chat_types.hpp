// What a model call takes besides the messages, and what it gives back: the
// tools offered, the token counts and the assembled answer. Messages and
// tool calls are wire records (records/chat_records.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/chat_records.hpp"
#include "base/json.hpp"

namespace pelorix::ai {

using records::ChatMessage;
using records::FunctionCall;
using records::ToolCall;

// One tool offered to the model; `parameters` is a JSON-schema object.
struct ToolSpec {
  std::string name;
  std::string description;
  json parameters;
};

// Token counts of one model call. The client fills the first three; the
// caller sets context_window before it reports them.
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t context_window = 0;

  bool operator==(const Usage&) const = default;
};

struct ChatResult {
  std::string content;    // empty when the model gave none
  std::string reasoning;  // empty for models that send none
  std::vector<ToolCall> tool_calls;  // by stream index, or as the whole reply listed them
  std::string finish_reason;  // empty when none was seen
  Usage usage;  // zeros when the provider reported none
};

}  // namespace pelorix::ai

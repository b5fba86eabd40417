// Records of the chat-completions wire: a message of the history and the
// tool calls a model asks for. Their keys follow that wire (`tool_calls`,
// `tool_call_id`), and a message's writer leaves absent members out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace pelorix::records {

struct FunctionCall {
  std::string name;
  std::string arguments;  // the tool's arguments as JSON text, unparsed

  static constexpr std::string_view record_name = "FunctionCall";
  static const auto& fields() {
    static const auto f =
        records::fields(field("name", &FunctionCall::name), field("arguments", &FunctionCall::arguments));
    return f;
  }
};

struct ToolCall {
  std::string id;
  std::string type;  // any text is read; the system writes "function"
  FunctionCall function;

  static constexpr std::string_view record_name = "ToolCall";
  static const auto& fields() {
    static const auto f = records::fields(field("id", &ToolCall::id), field("type", &ToolCall::type),
                                          field("function", &ToolCall::function));
    return f;
  }
};

struct ChatMessage {
  std::string role;
  json content;  // a text, an array of content parts, or null
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;

  static constexpr std::string_view record_name = "ChatMessage";
  static const auto& fields() {
    static const auto f = records::fields(
        field("role", &ChatMessage::role), field("content", &ChatMessage::content, json(nullptr)),
        omit_none(field("tool_calls", &ChatMessage::tool_calls)),
        omit_none(field("tool_call_id", &ChatMessage::tool_call_id)), omit_none(field("name", &ChatMessage::name)));
    return f;
  }
};

}  // namespace pelorix::records

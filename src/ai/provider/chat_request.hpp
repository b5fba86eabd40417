// The request side of the chat-completions wire: addresses, the
// authorisation header, message and tool forms, and the two request bodies.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider/chat_types.hpp"
#include "records/ai_records.hpp"
#include "base/json.hpp"

namespace pelorix::ai {

// `baseUrl` without its trailing "/"s, then `path` ("/chat/completions").
std::string provider_url(const records::ProviderConfig& config, std::string_view path);

// "Authorization: Bearer {key}", or none when that is no valid header value
// (a CR, LF or other control character in the key): the request then goes
// out without it rather than with a header the key could split.
std::optional<std::string> provider_auth_header(const records::ProviderConfig& config);

json chat_tool_definition(const ToolSpec& tool);
ChatMessage chat_message_user(std::string text);
ChatMessage chat_message_system(std::string text);
// A reply that asks for tools; an empty content goes out as null.
ChatMessage chat_message_assistant(const std::string& content, std::vector<ToolCall> tool_calls);
// Appends that message to `history` and hands back its calls where the
// history keeps them, so a reply's calls (their arguments up to the reply
// limit) are held once while they run. The calls stay put as the history
// grows: a message is moved, never copied, when the history reallocates,
// and a moved vector keeps its elements where they were.
std::span<const ToolCall> push_assistant_calls(std::vector<ChatMessage>& history, const std::string& content,
                                               std::vector<ToolCall> tool_calls);
// The result of the tool call `call_id`, for the model.
ChatMessage chat_message_tool(const std::string& call_id, std::string text);
// A tool call's argument text as JSON; null when it is not valid JSON, or
// when its tree would take more than max(1 MiB, twice the text) (a WARN
// log line says so): a text of tiny values costs many times its size.
json parse_tool_arguments(const std::string& text);
// With images, the content is a text part and one image part each; an
// image that is not already a data URL is taken as Base64 PNG data.
ChatMessage chat_message_user_with_images(std::string text, const std::vector<std::string>& images);

// The request bodies as JSON text, exactly as the tree of the same values
// would print, written straight from the history: the history can hold
// texts of many MiB (tool results, a reply's tool arguments), and a tree
// beside it would hold every one of them twice.
// The streamed body: model, messages, stream, temperature, stream_options,
// and with tools, tools (and tool_stream for the provider that wants it).
std::string build_chat_request_body(const records::ProviderConfig& config, const std::vector<ChatMessage>& messages,
                                    const std::vector<ToolSpec>& tools);
// The whole-body form: model, messages, temperature, and tools when any.
std::string build_whole_request_body(const records::ProviderConfig& config, const std::vector<ChatMessage>& messages,
                                     const std::vector<ToolSpec>& tools);

// The float temperature widened as it travels (0.3f is 0.30000001192092896);
// null when not finite.
json wire_temperature(float temperature);

// Whether `base_url` names the provider that streams tool arguments only
// when asked with `tool_stream`.
bool wants_tool_stream(std::string_view base_url);

}  // namespace pelorix::ai

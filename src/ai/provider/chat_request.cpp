/*
 * Builds what a chat request sends: address, authorisation header and JSON body. The
 * chat_message_* helpers fill ChatMessage values, and request_body writes a history of them, with
 * the model settings and tools, into one buffer sized beforehand. Both public body builders are
 * that function with a different stream flag. parse_tool_arguments works the other way, turning a
 * call's argument text back into a tree under a memory budget. The functions keep no state between
 * calls.
 */
#include "ai/provider/chat_request.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/ascii.hpp"
#include "records/budgeted_tree.hpp"
#include "records/json_text.hpp"
#include "records/record.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace pelorix::ai {
namespace {

// The tree any tool call's arguments may take, however short their text.
constexpr std::size_t kToolArgumentsTreeFloor = 1u << 20;

json wire_tools(const std::vector<ToolSpec>& tools) {
  json out = json::array();
  for (const auto& t : tools) out.push_back(chat_tool_definition(t));
  return out;
}

// One message with its keys in the tree's (sorted) order; absent members
// left out as the record's writer leaves them out. Written here rather than
// through the record's writer, which copies each text into a value to
// escape it.
void write_message(JsonWriter& w, const ChatMessage& m) {
  // The order of the calls below is the order in the text, so a new member must be put at its
  // alphabetical place by hand. The same holds inside each call: function, id, type.
  w.begin_object();
  w.key("content");
  // `content` is written even when null. The reference avoids a copy of a long text; null and
  // lists of image parts take the general json path.
  if (m.content.is_string()) w.value(m.content.get_ref<const std::string&>());
  else w.value(m.content);
  if (m.name) w.key("name").value(*m.name);
  w.key("role").value(m.role);
  if (m.tool_call_id) w.key("tool_call_id").value(*m.tool_call_id);
  // An empty list that is present is still written, as an empty array; an absent one leaves the
  // key out.
  if (m.tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& c : *m.tool_calls) {
      w.begin_object();
      w.key("function");
      w.begin_object();
      w.key("arguments").value(c.function.arguments);
      w.key("name").value(c.function.name);
      w.end_object();
      w.key("id").value(c.id);
      w.key("type").value(c.type);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// About the bytes the messages take as text, so the body is not copied as
// it grows: their texts, a little for the rest, a sixteenth for escapes.
std::size_t messages_room(const std::vector<ChatMessage>& messages) {
  std::size_t room = 0;
  for (const auto& m : messages) {
    // Content that is not a string, such as image parts, counts as nothing here, so this is an
    // estimate and not an upper bound. One message with a 1000-byte text and no calls gives 1128,
    // plus 70 for escapes, 1198 in all.
    room += 128 + (m.content.is_string() ? m.content.get_ref<const std::string&>().size() : 0);
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls) room += 128 + c.id.size() + c.function.name.size() + c.function.arguments.size();
  }
  return room + room / 16;
}

std::string request_body(const records::ProviderConfig& config, const std::vector<ChatMessage>& messages,
                         const std::vector<ToolSpec>& tools, bool stream) {
  const json tool_list = tools.empty() ? json() : wire_tools(tools);
  // The dumped text serves for its length alone, to size the buffer; the tree itself is written
  // further down.
  const std::string tools_text = tools.empty() ? std::string() : json_dump(tool_list);
  JsonWriter w(messages_room(messages) + tools_text.size() + 256 + config.model.size());
  w.begin_object();
  // The top-level keys are sorted by hand as well: messages, model, stream, stream_options,
  // temperature, tool_stream, tools. `tool_stream` comes before `tools` because '_' sorts below
  // 's'.
  w.key("messages");
  w.begin_array();
  for (const auto& m : messages) write_message(w, m);
  w.end_array();
  w.key("model").value(config.model);
  if (stream) {
    w.key("stream").value(true);
    w.key("stream_options").value(json{{"include_usage", true}});
  }
  w.key("temperature").value(wire_temperature(config.temperature));
  if (stream && !tools.empty() && wants_tool_stream(config.base_url)) w.key("tool_stream").value(true);
  if (!tools.empty()) w.key("tools").value(tool_list);
  w.end_object();
  return w.take();
}

}  // namespace

std::string provider_url(const records::ProviderConfig& config, std::string_view path) {
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base ending in "/v1//" with the path "/models" ends in "/v1/models"; a base of nothing but
  // slashes leaves the path alone.
  return std::string(base) + std::string(path);
}

std::optional<std::string> provider_auth_header(const records::ProviderConfig& config) {
  // Read as unsigned char, since with a signed char the bytes from 0x80 up would be negative and
  // count as control characters. A tab is allowed.
  for (unsigned char c : config.api_key.view()) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  }
  // Sized once, so no shorter buffer with part of the key is left behind;
  // the transfer wipes it once curl has its copy.
  constexpr std::string_view kPrefix = "Authorization: Bearer ";
  std::string header;
  header.reserve(kPrefix.size() + config.api_key.size());
  header.append(kPrefix).append(config.api_key.view());
  return header;
}

json chat_tool_definition(const ToolSpec& tool) {
  return json{{"type", "function"},
              {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}};
}

ChatMessage chat_message_user(std::string text) {
  ChatMessage m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

ChatMessage chat_message_system(std::string text) {
  return ChatMessage{"system", json(std::move(text)), std::nullopt, std::nullopt, std::nullopt};
}

ChatMessage chat_message_assistant(const std::string& content, std::vector<ToolCall> tool_calls) {
  // The call list is set even when the vector is empty, which lets push_assistant_calls
  // dereference it without a check.
  return ChatMessage{"assistant", content.empty() ? json(nullptr) : json(content), std::move(tool_calls), std::nullopt,
                     std::nullopt};
}

std::span<const ToolCall> push_assistant_calls(std::vector<ChatMessage>& history, const std::string& content,
                                               std::vector<ToolCall> tool_calls) {
  // If moving could throw, a growing vector would copy its messages instead, and spans handed out
  // earlier would point into freed memory. The build stops here rather than let that happen.
  static_assert(std::is_nothrow_move_constructible_v<ChatMessage>);
  history.push_back(chat_message_assistant(content, std::move(tool_calls)));
  return *history.back().tool_calls;
}

ChatMessage chat_message_tool(const std::string& call_id, std::string text) {
  return ChatMessage{"tool", json(std::move(text)), std::nullopt, call_id, std::nullopt};
}

json parse_tool_arguments(const std::string& text) {
  std::string_view checked;
  try {
    // The syntax is checked before a tree is built, so malformed text costs no tree memory.
    checked = records::check_text(text);
  } catch (const records::ReadError&) {
    return nullptr;
  }
  // The floor decides up to 512 KiB of text: 10 KiB may still use 1 MiB, while 3 MiB may use 6
  // MiB.
  const std::size_t budget = std::max<std::size_t>(kToolArgumentsTreeFloor, 2 * text.size());
  auto tree = records::checked_to_json_within(checked, budget);
  if (!tree) {
    log_warn("ai", "工具参数结构过大，按空参数处理", {{"bytes", text.size()}});
    // The caller sees the same null as for invalid text or for the literal `null`; the log line is
    // what tells this case apart.
    return nullptr;
  }
  return std::move(*tree);
}

ChatMessage chat_message_user_with_images(std::string text, const std::vector<std::string>& images) {
  // Without images the content stays a plain string rather than a list with one part.
  if (images.empty()) return chat_message_user(std::move(text));
  json parts = json::array();
  parts.push_back({{"type", "text"}, {"text", std::move(text)}});
  for (const auto& image : images) {
    std::string url = image.size() >= 5 && image.starts_with("data:") ? image : "data:image/png;base64," + image;
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  }
  ChatMessage m;
  m.role = "user";
  m.content = std::move(parts);
  return m;
}

json wire_temperature(float temperature) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(temperature)) return nullptr;
  return static_cast<double>(temperature);
}

bool wants_tool_stream(std::string_view base_url) {
  std::string_view rest = base_url;
  // Drops the scheme when there is one; a base URL without it is read from its first character.
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    rest.remove_prefix(at + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  // Cutting at the first '/' or ':' removes path and port, and lowering makes the match ignore
  // case: "Host:8443/v1" becomes "host".
  std::string host = ascii_lower(rest.substr(0, rest.find_first_of("/:")));
  constexpr std::string_view kSecond = "z.ai";
  // The short name must be the whole host or follow a dot, so "xyz.ai" does not match although it
  // ends in the same letters. The two longer names match anywhere in the host.
  return host.find("bigmodel.cn") != std::string::npos || host.find("zhipuai") != std::string::npos ||
         host == kSecond || host.ends_with(".z.ai");
}

std::string build_chat_request_body(const records::ProviderConfig& config, const std::vector<ChatMessage>& messages,
                                    const std::vector<ToolSpec>& tools) {
  return request_body(config, messages, tools, true);
}

std::string build_whole_request_body(const records::ProviderConfig& config, const std::vector<ChatMessage>& messages,
                                     const std::vector<ToolSpec>& tools) {
  // With the flag false the `stream` key is left out, not written as false.
  return request_body(config, messages, tools, false);
}

}  // namespace pelorix::ai

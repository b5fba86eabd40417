/*
 * Builds the JSON objects for streamed answer text, reasoning, tool-argument progress and token
 * usage. Each builder starts from an object holding only its type tag and adds its fields, copying
 * the text so that the result outlives the views passed in.
 */
#include "ai/provider/ai_event.hpp"

#include <string>

namespace pelorix::ai::event {
namespace {

json tagged(std::string_view type) { return json{{"type", std::string(type)}}; }

}  // namespace

json delta(std::string_view text) {
  json e = tagged("delta");
  e["text"] = std::string(text);
  return e;
}

json reasoning(std::string_view text) {
  json e = tagged("reasoning");
  e["text"] = std::string(text);
  return e;
}

json tool_args(std::string_view tool, std::uint64_t chars) {
  json e = tagged("toolArgs");
  e["tool"] = std::string(tool);
  e["chars"] = chars;
  return e;
}

json usage(const Usage& u) {
  json e = tagged("usage");
  e["promptTokens"] = u.prompt_tokens;
  e["completionTokens"] = u.completion_tokens;
  e["cachedTokens"] = u.cached_tokens;
  e["contextWindow"] = u.context_window;
  return e;
}

}  // namespace pelorix::ai::event

// Agent job events (agent_events.hpp).
#include "ai/agent/agent_events.hpp"

#include "records/record.hpp"

namespace pelorix::ai::event {
namespace {

// A braced pair whose first element is a string makes a JSON object, here {"type": ...}, to which
// the builders below add their members.
json tagged(std::string_view type) { return json{{"type", type}}; }

// Tests presence, not value: an exit code of 0 is written as 0 and an empty detail as "", and only
// an absent value becomes null.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

// For example, status("thinking", nullopt, 0) gives type "status", phase "thinking", detail null
// and turn 0.
json status(std::string_view phase, std::optional<std::string_view> detail, std::optional<std::uint32_t> turn) {
  json e = tagged("status");
  e["phase"] = phase;
  e["detail"] = or_null(detail);
  e["turn"] = or_null(turn);
  return e;
}

// The agent loop passes the same call id here and to confirmRequired, fileChange and toolResult,
// which is how a receiver ties them together.
json tool_call(std::string_view id, std::string_view name, const json& args, std::string_view display) {
  json e = tagged("toolCall");
  e["id"] = id;
  e["name"] = name;
  e["args"] = args;
  e["display"] = display;
  return e;
}

// The exit code is null for a call that was refused before it ran.
json tool_result(std::string_view id, bool ok, std::string_view summary, std::string_view text, bool truncated,
                 std::optional<std::int32_t> exit_code) {
  json e = tagged("toolResult");
  e["id"] = id;
  e["ok"] = ok;
  e["summary"] = summary;
  e["text"] = text;
  e["truncated"] = truncated;
  e["exitCode"] = or_null(exit_code);
  return e;
}

// The preview is null when the call has no file change to show.
json confirm_required(std::string_view id, std::string_view tool, const json& args, std::string_view risk,
                      std::string_view rendered, std::string_view reason, json preview) {
  json e = tagged("confirmRequired");
  e["id"] = id;
  e["tool"] = tool;
  e["args"] = args;
  e["risk"] = risk;
  e["rendered"] = rendered;
  e["reason"] = reason;
  e["preview"] = std::move(preview);
  return e;
}

json screen(std::string_view tab_id, std::string_view text) {
  json e = tagged("screen");
  e["tabId"] = tab_id;
  e["text"] = text;
  return e;
}

json file_change(std::string_view id, std::string_view path, std::string_view before, std::string_view after) {
  json e = tagged("fileChange");
  e["id"] = id;
  e["path"] = path;
  e["before"] = before;
  e["after"] = after;
  return e;
}

json todos(const std::vector<records::TodoItem>& items) {
  json e = tagged("todos");
  // Starting from an explicit array makes an empty task list come out as [], where a default json
  // value would be null.
  json list = json::array();
  for (const auto& i : items) list.push_back(records::to_value(i));
  e["items"] = std::move(list);
  return e;
}

json plan_submitted(std::string_view plan) {
  json e = tagged("planSubmitted");
  e["plan"] = plan;
  return e;
}

json done(std::string_view answer, std::uint32_t turns, std::uint64_t tokens_in, std::uint64_t tokens_out) {
  json e = tagged("done");
  e["answer"] = answer;
  e["turns"] = turns;
  e["tokensIn"] = tokens_in;
  e["tokensOut"] = tokens_out;
  return e;
}

// The agent loop sets retryable for a failed model request, and clears it for a cancellation or
// the turn limit.
json error(std::string_view message, bool retryable) {
  json e = tagged("error");
  e["message"] = message;
  e["retryable"] = retryable;
  return e;
}

}  // namespace pelorix::ai::event

// CommandResult; see command_result.hpp.
#include "base/command_result.hpp"

namespace pelorix {

json CommandResult::to_value() && {
  if (auto* ready = std::get_if<ReadyText>(&form_)) return json::parse(ready->text);
  return std::move(std::get<json>(form_));
}

std::string CommandResult::success_envelope() && {
  // The same bytes json_dump gives for {"ok": true, "data": value}: members
  // in byte order of their names.
  constexpr std::string_view head = "{\"data\":";
  constexpr std::string_view tail = ",\"ok\":true}";
  if (auto* ready = std::get_if<ReadyText>(&form_)) {
    // Wrapped where it stands: text written with room for the envelope (a
    // long list's is) is moved along in place instead of copied into
    // megabytes of fresh pages.
    std::string body = std::move(ready->text);
    body.insert(0, head);
    body += tail;
    return body;
  }
  std::string body(head);
  body += json_dump(std::get<json>(form_));
  body += tail;
  return body;
}

}  // namespace pelorix

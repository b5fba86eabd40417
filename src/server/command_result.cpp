// CommandResult; see command_result.hpp.
#include "server/command_result.hpp"

namespace pelorix {

json CommandResult::to_value() && {
  if (auto* ready = std::get_if<ReadyText>(&form_)) return json::parse(ready->text);
  return std::move(std::get<json>(form_));
}

std::string CommandResult::success_envelope() && {
  // The same bytes json_dump gives for {"ok": true, "data": value}: members
  // in byte order of their names.
  std::string body = "{\"data\":";
  if (auto* ready = std::get_if<ReadyText>(&form_)) {
    body += ready->text;
  } else {
    body += json_dump(std::get<json>(form_));
  }
  body += ",\"ok\":true}";
  return body;
}

}  // namespace pelorix

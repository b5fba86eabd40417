// The command families. Each family file defines its bodies and, at its
// bottom, binds each to its name, the camelCase keys of its parameters in
// decoding order, and its result kind:
//
//   bind<terminal_resize, "tabId", "cols", "rows", "clientId">("terminal_resize", "null"),
//
// The parameters' kinds are the body's C++ parameter types; the snake_case
// keys are derived from the camelCase ones (records/params.hpp). A body is
// an ordinary coroutine in namespace pelorix::commands, e.g.
// `awaitable<json> asset_get(const CallRecord& call, std::string id)`; it
// returns the reply as built JSON, `records::record_to_value(value)` for a
// record, or null. The table (table.cpp) collects the families and puts
// their commands in its fixed order.
#pragma once

#include <vector>

#include "base/command.hpp"
#include "records/params.hpp"

namespace pelorix::commands {

std::vector<CommandFn> app_commands();
std::vector<CommandFn> layout_commands();
std::vector<CommandFn> session_commands();
std::vector<CommandFn> terminal_commands();
std::vector<CommandFn> fs_commands();
std::vector<CommandFn> mount_commands();
std::vector<CommandFn> docker_commands();
std::vector<CommandFn> db_commands();
std::vector<CommandFn> redis_commands();
std::vector<CommandFn> forward_commands();
std::vector<CommandFn> ai_chat_commands();
std::vector<CommandFn> ai_jobs_commands();
std::vector<CommandFn> ai_provider_commands();
std::vector<CommandFn> takeover_commands();
std::vector<CommandFn> ai_conversation_commands();
std::vector<CommandFn> vault_commands();
std::vector<CommandFn> credential_commands();
std::vector<CommandFn> asset_commands();
std::vector<CommandFn> group_commands();
std::vector<CommandFn> snippet_commands();
std::vector<CommandFn> audit_commands();
std::vector<CommandFn> known_host_commands();
std::vector<CommandFn> sync_commands();
std::vector<CommandFn> sync_token_commands();

}  // namespace pelorix::commands

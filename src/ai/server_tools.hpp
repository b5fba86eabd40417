// The assistant's tools that work on the scope's host and its terminal
// tabs: commands, files, the screen and typed keys. Each takes the call's
// arguments as the model sent them (read leniently) and answers an outcome;
// none throws.
#pragma once

#include "ai/tool_env.hpp"
#include "ai/tool_outcome.hpp"
#include "server/json.hpp"
#include "server/runtime.hpp"

namespace pelorix::ai {

// tools_exec.cpp
awaitable<ToolOutcome> exec_commands_tool(const ToolEnv& env, const json& args);

// tools_files.cpp
awaitable<ToolOutcome> read_file_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> write_file_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> list_dir_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> search_files_tool(const ToolEnv& env, const json& args);

// tools_terminal.cpp
awaitable<ToolOutcome> read_screen_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> send_keys_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> wait_for_tool(const ToolEnv& env, const json& args);

// The text typed since the last line end or line kill: what follows the
// last CR, LF, Ctrl+C or Ctrl+U of `pending` + `written`.
std::string pending_after_write(std::string_view pending, std::string_view written);

}  // namespace pelorix::ai

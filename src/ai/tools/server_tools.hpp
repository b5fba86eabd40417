// The assistant's tools that work on the scope's host, its terminal tabs,
// its containers and its database connection, and the inventory and
// question tools. Each takes the call's
// arguments as the model sent them (read leniently) and answers an outcome;
// none throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/tools/tool_env.hpp"
#include "ai/tools/tool_outcome.hpp"
#include "db/mysql_query.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::terminal {
class TerminalTab;
}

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

// tools_db.cpp
awaitable<ToolOutcome> db_list_tables_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> db_describe_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> db_query_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> redis_scan_tool(const ToolEnv& env, const json& args);

// db_query's text: the header, the first 50 rows with each cell as compact
// JSON, " | " between, and a note when the runner cut the result.
std::string query_result_text(const db::QueryResult& r);

// tools_docker.cpp
awaitable<ToolOutcome> docker_ps_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> docker_logs_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> docker_exec_tool(const ToolEnv& env, const json& args);
awaitable<ToolOutcome> docker_control_tool(const ToolEnv& env, const json& args);

// The lines of `text` (a "\r" before "\n" dropped) that contain `needle`,
// joined by "\n".
std::string keep_lines_containing(std::string_view text, std::string_view needle);

// tools_meta.cpp
awaitable<ToolOutcome> list_assets_tool(const ToolEnv& env, const json& args);
ToolOutcome ask_user_tool(const json& args);

// The tab a typing tool acts on: the conversation's own tab comes first,
// so the model cannot steer keys into another tab by naming it.
std::optional<std::string> typing_tab(const ToolEnv& env, const json& args);

// What the guard knows of a send_keys call's tab (tab_guard.hpp); an
// unknown tab is one the guard knows nothing of.
GuardContext send_keys_context(const ToolEnv& env, const json& args);
// Where exec_commands' commands run: the local transport's start
// directory, the home directory of an SSH login, nothing known elsewhere.
GuardContext exec_commands_context(const ToolEnv& env, const json& args);

// send_keys' typing, which the takeover shares: the keys as bytes written
// into the tab (which adds them to its typed line). None on success, else
// "发送失败: {}".
awaitable<std::optional<ToolOutcome>> type_keys(terminal::TerminalTab& tab, std::string keys, bool enter);

// send_keys' row, whose typing and verdict the takeover shares.
struct ToolRow;
extern const ToolRow send_keys_row;

// A tab's lines as one text, joined by line feeds.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace pelorix::ai

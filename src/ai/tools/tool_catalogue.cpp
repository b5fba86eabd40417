// The tool catalogue (tool_catalogue.hpp): the one list of tool rows. A new
// tool is its row (and body) in its family's file and one line here.
#include "ai/tools/tool_catalogue.hpp"

#include <map>

namespace pelorix::ai {

// Declared by their family files.
extern const ToolRow exec_commands_row, read_file_row, write_file_row, list_dir_row, search_files_row,
    read_screen_row, send_keys_row, wait_for_row, docker_ps_row, docker_logs_row, docker_exec_row,
    docker_control_row, db_list_tables_row, db_describe_row, db_query_row, redis_scan_row, list_assets_row,
    ask_user_row, edit_file_row, todo_write_row, exit_plan_mode_row;

namespace {

// This order is the order of the definitions sent to the model. A row declared above but left out
// here is neither offered nor found by name.
constexpr const ToolRow* kRows[] = {
    // server: tools_exec.cpp, tools_files.cpp, tools_terminal.cpp
    &exec_commands_row, &read_file_row, &write_file_row, &list_dir_row, &search_files_row, &read_screen_row,
    &send_keys_row, &wait_for_row,
    // containers: tools_docker.cpp
    &docker_ps_row, &docker_logs_row, &docker_exec_row, &docker_control_row,
    // databases: tools_db.cpp
    &db_list_tables_row, &db_describe_row, &db_query_row, &redis_scan_row,
    // inventory and question: tools_meta.cpp
    &list_assets_row, &ask_user_row,
    // editing: file_edit.cpp; task list and plan: plan_mode.cpp
    &edit_file_row, &todo_write_row, &exit_plan_mode_row,
};

}  // namespace

std::span<const ToolRow* const> tool_rows() { return kRows; }

// The map is built once, on the first call, and reads the rows' names then rather than while this
// file's globals are being set up. Later calls only look up.
const ToolRow* tool_row(std::string_view name) {
  static const std::map<std::string_view, const ToolRow*> by_name = [] {
    std::map<std::string_view, const ToolRow*> m;
    // The keys are views of the names, not copies, so the name text must last as long as the
    // program. Should two rows share a name, emplace keeps the first, while tool_definitions would
    // still list both.
    for (const ToolRow* row : kRows) m.emplace(row->name, row);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

ToolSpec tool_def_new(std::string_view name, std::string_view description, json parameters) {
  return ToolSpec{std::string(name), std::string(description), std::move(parameters)};
}

std::vector<ToolSpec> tool_definitions() {
  std::vector<ToolSpec> out;
  out.reserve(std::size(kRows));
  // Each row's parameters are built afresh on every call, so the caller owns the result and may
  // change it.
  for (const ToolRow* row : kRows) out.push_back(tool_def_new(row->name, row->description, row->parameters()));
  return out;
}

GuardVerdict guard_classify_tool(std::string_view tool, const json& args, std::span<const std::string> danger_rules,
                                 const GuardContext& where) {
  // A listed tool is judged by its own row alone. The fallback by name is reached just for names
  // without a row, so a new tool's risk rules belong in its row's classify.
  if (const ToolRow* row = tool_row(tool)) return row->classify(args, danger_rules, where);
  return guard_classify_unlisted_tool(tool, args);
}

GuardVerdict guard_classify_tool(std::string_view tool, const json& args, std::span<const std::string> danger_rules,
                                 std::string_view typed) {
  // Everything but the typed text keeps GuardContext's defaults. A caller that knows the directory
  // or a running program must use the other overload, or that knowledge is lost to the verdict.
  GuardContext where;
  where.typed = std::string(typed);
  return guard_classify_tool(tool, args, danger_rules, where);
}

GuardDecision guard_decide(records::PermissionMode mode, std::span<const std::string> danger_rules,
                           std::string_view tool, const json& args, const GuardContext& where) {
  // Two steps: the verdict depends on the call and its context, and the permission mode is applied
  // to it only afterwards. The mode therefore never reaches a row's classify.
  return guard_decide_verdict(mode, guard_classify_tool(tool, args, danger_rules, where));
}

GuardDecision guard_decide(records::PermissionMode mode, std::span<const std::string> danger_rules,
                           std::string_view tool, const json& args, std::string_view typed) {
  GuardContext where;
  where.typed = std::string(typed);
  return guard_decide(mode, danger_rules, tool, args, where);
}

}  // namespace pelorix::ai

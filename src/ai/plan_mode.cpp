// Plan mode and the task list (plan_mode.hpp).
#include "ai/plan_mode.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ai/job_tool_state.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {
namespace {

// Narrower than the safe list in guard_tool.cpp: docker_inspect, open_tab, list_ports,
// list_processes and get_context are refused in plan mode. The array size must match the list, as
// spare slots would be empty names that match an empty tool name.
constexpr std::array<std::string_view, 14> kPlanModeTools = {
    "read_file",      "list_dir",    "search_files", "read_screen", "wait_for",  "list_assets",    "docker_ps",
    "docker_logs",    "db_list_tables", "db_describe", "redis_scan", "ask_user", "todo_write", "exit_plan_mode"};

constexpr std::string_view kPlanModeRefusal =
    "当前处于计划模式：只允许只读探查、维护任务清单或提交计划（read_file / list_dir / search_files / todo_write / "
    "exit_plan_mode 等）。请先只读调研，把完整方案写进 exit_plan_mode 交给用户评审；不要执行任何写入、命令或状态变更。";

std::string_view todo_marker(records::TodoStatus s) {
  switch (s) {
    case records::TodoStatus::InProgress: return "[~]";
    case records::TodoStatus::Completed: return "[x]";
    default: return "[ ]";
  }
}

}  // namespace

// nullopt means the tool may run; otherwise the refusal text comes back as a view of a constant,
// valid for the whole run.
std::optional<std::string_view> plan_mode_check(std::string_view tool) {
  if (std::find(kPlanModeTools.begin(), kPlanModeTools.end(), tool) != kPlanModeTools.end()) return std::nullopt;
  return kPlanModeRefusal;
}

// The whole list is checked before anything is stored, so an error in one item leaves the job's
// earlier list as it was.
ToolOutcome todo_write_tool(const std::string& job_id, const json& args) {
  const json* todos = nullptr;
  if (args.is_object()) {
    auto it = args.find("todos");
    if (it != args.end() && it->is_array()) todos = &*it;
  }
  // A missing list is an error, but an empty array is accepted and clears the stored list.
  if (!todos) return outcome_err("todos 必须是数组（每次传入完整列表，整份替换，不是增量）");
  if (todos->size() > 50) return outcome_err(fmt::format("todos 最多 50 项，当前 {}", todos->size()));

  std::vector<TodoItem> items;
  std::size_t n = 0;
  for (const auto& e : *todos) {
    ++n;
    // The check with contains has to come first, since reading a missing key through a const json
    // is undefined.
    const json* content = e.is_object() && e.contains("content") ? &e["content"] : nullptr;
    std::string_view text = content && content->is_string() ? trim_white_space(content->get_ref<const std::string&>()) : "";
    if (text.empty()) return outcome_err(fmt::format("第 {} 项缺少 content（不能为空字符串）", n));
    auto status = records::TodoStatus::Pending;
    // An item that got this far has content and so is an object. A missing or non-string status
    // leaves it Pending; only an unknown name is refused.
    if (auto s = e.find("status"); s != e.end() && s->is_string()) {
      const auto& name = s->get_ref<const std::string&>();
      const auto& names = records::EnumNames<records::TodoStatus>::names;
      auto at = std::find(names.begin(), names.end(), name);
      if (at == names.end())
        return outcome_err(fmt::format("第 {} 项 status 非法：{}（只能是 pending / in_progress / completed）", n, name));
      // The position of the name is used as the enum value, so the names must stand in enumerator
      // order, counted from 0.
      status = static_cast<records::TodoStatus>(at - names.begin());
    }
    items.push_back(TodoItem{std::string(text), status});
  }

  std::string text;
  if (items.empty()) {
    text = "已清空任务清单。";
  } else {
    text = fmt::format("已更新任务清单（{} 项）：", items.size());
    for (const auto& i : items) text += fmt::format("\n{} {}", todo_marker(i.status), i.content);
  }
  // Done after the summary is built, because the items are moved away here.
  job_tool_state_set_todos(job_id, std::move(items));
  return outcome_ok(std::move(text));
}

ToolOutcome exit_plan_mode_tool(const std::string& job_id, const json& args) {
  const json* plan = args.is_object() && args.contains("plan") ? &args["plan"] : nullptr;
  std::string_view text = plan && plan->is_string() ? trim_white_space(plan->get_ref<const std::string&>()) : "";
  // A plan of white space alone is refused too, and a plan submitted earlier then stays in place.
  if (text.empty()) return outcome_err("plan 不能为空：请把完整计划写进来再提交。");
  job_tool_state_set_plan(job_id, std::string(text));
  return outcome_ok("计划已提交，等待用户评审。提交后请不要继续执行任何修改动作，等用户确认或提出修改意见。");
}

}  // namespace pelorix::ai

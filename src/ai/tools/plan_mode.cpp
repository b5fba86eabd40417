// Plan mode and the task list (plan_mode.hpp).
#include "ai/tools/plan_mode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tool_schema.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {
namespace {

// Limits which tools may run in plan mode and stores the task list and the plan. plan_mode_check
// reads a flag of the tool's row. The two tool functions validate the arguments completely before
// they touch JobToolState, so a refused call leaves the earlier list or plan in place. The small
// body coroutines fetch that state from the job in the environment, and the rows at the end
// register them.
constexpr std::string_view kPlanModeRefusal =
    "当前处于计划模式：只允许只读探查、维护任务清单或提交计划（read_file / list_dir / search_files / todo_write / "
    "exit_plan_mode 等）。请先只读调研，把完整方案写进 exit_plan_mode 交给用户评审；不要执行任何写入、命令或状态变更。";

std::string_view todo_marker(records::TodoStatus s) {
  switch (s) {
    case records::TodoStatus::InProgress: return "[~]";
    case records::TodoStatus::Completed: return "[x]";
    case records::TodoStatus::Pending: break;
  }
  return "[ ]";
}

awaitable<ToolOutcome> todo_write_body(const ToolEnv& env, const json& args) {
  co_return todo_write_tool(env.job->tool_state, args);
}

awaitable<ToolOutcome> exit_plan_mode_body(const ToolEnv& env, const json& args) {
  co_return exit_plan_mode_tool(env.job->tool_state, args);
}

}  // namespace

std::optional<std::string_view> plan_mode_check(std::string_view tool) {
  const ToolRow* row = tool_row(tool);
  // Works as an allow list: a name without a row is refused just like a tool whose flag is off.
  if (row && row->in_plan_mode) return std::nullopt;
  return kPlanModeRefusal;
}

ToolOutcome todo_write_tool(JobToolState& state, const json& args) {
  // Points into args without copying, and stays null when args is no object, the key is missing or
  // the value is no array; one message covers these cases.
  const json* todos = nullptr;
  if (args.is_object()) {
    auto it = args.find("todos");
    if (it != args.end() && it->is_array()) todos = &*it;
  }
  if (!todos) return outcome_err("todos 必须是数组（每次传入完整列表，整份替换，不是增量）");
  if (todos->size() > 50) return outcome_err(fmt::format("todos 最多 50 项，当前 {}", todos->size()));

  // Filled completely before set_todos, so a bad third item does not leave the first two stored.
  std::vector<TodoItem> items;
  std::size_t n = 0;
  for (const auto& e : *todos) {
    // Counts from 1, because the number appears in the error texts.
    ++n;
    const json* content = e.is_object() && e.contains("content") ? &e["content"] : nullptr;
    // A view into the string held by args; the copy is made when the item is pushed. Content of
    // the wrong type and content of white space alone both become empty and are refused below.
    std::string_view text = content && content->is_string() ? trim_white_space(content->get_ref<const std::string&>()) : "";
    if (text.empty()) return outcome_err(fmt::format("第 {} 项缺少 content（不能为空字符串）", n));
    auto status = records::TodoStatus::Pending;
    // e is known to be an object here, since anything else had no content and has returned. A
    // missing status, or one that is not a string, stays Pending although the schema lists it as
    // required; an unknown string is an error.
    if (auto s = e.find("status"); s != e.end() && s->is_string()) {
      const auto& name = s->get_ref<const std::string&>();
      const auto& names = records::EnumNames<records::TodoStatus>::names;
      auto at = std::find(names.begin(), names.end(), name);
      if (at == names.end())
        return outcome_err(fmt::format("第 {} 项 status 非法：{}（只能是 pending / in_progress / completed）", n, name));
      // The position in names becomes the enum value, so the names must be in the order of the
      // enumerators, counted from 0: a match at the second name gives value 1.
      status = static_cast<records::TodoStatus>(at - names.begin());
    }
    items.push_back(TodoItem{std::string(text), status});
  }

  std::string text;
  // An empty array is valid input and clears the list.
  if (items.empty()) {
    text = "已清空任务清单。";
  } else {
    text = fmt::format("已更新任务清单（{} 项）：", items.size());
    for (const auto& i : items) text += fmt::format("\n{} {}", todo_marker(i.status), i.content);
  }
  // Comes after the text is built, because the move gives the items away.
  state.set_todos(std::move(items));
  return outcome_ok(std::move(text));
}

ToolOutcome exit_plan_mode_tool(JobToolState& state, const json& args) {
  const json* plan = args.is_object() && args.contains("plan") ? &args["plan"] : nullptr;
  std::string_view text = plan && plan->is_string() ? trim_white_space(plan->get_ref<const std::string&>()) : "";
  // A plan that is missing, not a string or only white space ends here, before set_plan could
  // replace an earlier one.
  if (text.empty()) return outcome_err("plan 不能为空：请把完整计划写进来再提交。");
  state.set_plan(std::string(text));
  return outcome_ok("计划已提交，等待用户评审。提交后请不要继续执行任何修改动作，等用户确认或提出修改意见。");
}


extern const ToolRow todo_write_row{
    .name = "todo_write",
    .description = prompts::tool::kTodoWrite,
    .parameters =
        [] {
          json item = schema::object(
              {{"content", schema::prop("string")},
               {"status", schema::string_enum({"pending", "in_progress", "completed"})}},
              {"content", "status"});
          json todos{{"type", "array"}, {"description", "完整的任务清单"}, {"items", std::move(item)}};
          return schema::object({{"todos", std::move(todos)}}, {"todos"});
        },
    .body = todo_write_body,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json&) { return std::string("更新任务清单"); },
    .after = AfterCall::Todos,
};

// The loop ends the job once a plan is stored.
extern const ToolRow exit_plan_mode_row{
    .name = "exit_plan_mode",
    .description = prompts::tool::kExitPlanMode,
    .parameters =
        [] { return schema::object({{"plan", schema::prop("string", "完整计划，包含目标、步骤、涉及文件与风险点")}}, {"plan"}); },
    .body = exit_plan_mode_body,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json&) { return std::string("提交方案"); },
    .after = AfterCall::Plan,
};

}  // namespace pelorix::ai

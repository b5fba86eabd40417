// The inventory and question tools: list_assets reads the stored hosts so
// the model can plan across machines; ask_user only formats the question,
// since the user answers with the next chat message (a new job).
#include <fmt/format.h>

#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_executor.hpp"
#include "ai/tools/tool_row.hpp"
#include "ai/tools/tool_schema.hpp"
#include "store/assets.hpp"

namespace pelorix::ai {

namespace {

// Answers two tools without touching a remote machine: one turns the stored hosts into text, one
// line each, and the other turns a question into a reply. Both are reached through their rows,
// whose bodies share one coroutine signature. A host or user name that is not set prints as
// nothing but keeps its separating space, and an empty list gives a message rather than empty
// text.
std::string asset_lines(const std::vector<store::AssetRow>& assets) {
  if (assets.empty()) return "没有资产";
  std::string text;
  for (const auto& a : assets) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{} [{}] {} {}", a.name, a.kind, a.host.value_or(""), a.username.value_or(""));
  }
  return text;
}

// Adapts the plain function to the coroutine signature a row's body needs; there is nothing to
// await.
awaitable<ToolOutcome> ask_user_body(const ToolEnv&, const json& args) { co_return ask_user_tool(args); }

}  // namespace

awaitable<ToolOutcome> list_assets_tool(const ToolEnv& env, const json&) {
  auto assets = co_await value_or_outcome(store::store_list_assets(*env.store, false), "列资产失败: ");
  if (auto* failed = std::get_if<ToolOutcome>(&assets)) co_return std::move(*failed);
  // The failure has already returned, so the variant holds its first alternative, the rows.
  co_return outcome_ok(asset_lines(std::get<0>(assets)));
}

// A missing question is replaced by a placeholder, not reported as an error. Options a and b add a
// second line ending in "a / b"; without options that line is left out.
ToolOutcome ask_user_tool(const json& args) {
  auto question = tool_arg_str(args, "question").value_or("(无问题内容)");
  auto options = tool_arg_str_list(args, "options");
  if (options.empty()) return outcome_ok(fmt::format("（等待用户回答）{}", question));
  return outcome_ok(fmt::format("（等待用户回答）{}\n选项：{}", question, fmt::join(options, " / ")));
}


// Takes no arguments, so the schema function is passed directly and the summary is fixed.
extern const ToolRow list_assets_row{
    .name = "list_assets",
    .description = prompts::tool::kListAssets,
    .parameters = schema::none,
    .body = list_assets_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json&) { return std::string("列出资产"); },
};

// Only `question` is required, matching the body, which accepts an empty option list.
extern const ToolRow ask_user_row{
    .name = "ask_user",
    .description = prompts::tool::kAskUser,
    .parameters =
        [] { return schema::object({{"question", schema::prop("string")}, {"options", schema::string_array()}}, {"question"}); },
    .body = ask_user_body,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json& args) { return tool_arg_text(args, "question"); },
};

}  // namespace pelorix::ai

// The write gate and edit_file (file_edit.hpp).
#include "ai/tools/file_edit.hpp"

#include <fmt/format.h>

#include "ai/tools/file_change.hpp"
#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tool_executor.hpp"
#include "ai/tools/tool_schema.hpp"
#include "base/utf8.hpp"

namespace pelorix::ai {
namespace {

// Replaces exact text in a remote file and refuses writes to paths the job has not read.
// apply_text_edit is a pure function shared by predict_edit, which works on a snapshot, and
// edit_file_tool, which works on a fresh read, so a preview and the real edit follow the same
// matching rule. edit_file_tool goes through argument checks, read, UTF-8 check, edit, write and
// audit in that order, and leaves at the first step that fails. The row at the end ties these
// functions to the tool's name.
constexpr std::uint64_t kEditReadLimit = 2 * 1024 * 1024;

std::optional<std::string> predict_edit(const json& args, const FileBefore& before) {
  // An absent file has nothing to replace, so it gets no prediction, just like an unreadable one.
  if (before.state != FileBefore::State::Text) return std::nullopt;
  auto old_text = tool_arg_str(args, "old_string");
  if (!old_text) return std::nullopt;
  auto edit =
      apply_text_edit(before.text, *old_text, tool_arg_text(args, "new_string"), tool_arg_true(args, "replace_all"));
  if (edit.result != TextEdit::Result::Replaced) return std::nullopt;
  return std::move(edit.text);
}

}  // namespace

std::optional<ToolOutcome> write_gate_path_check(const JobToolState& state, const json& args) {
  auto path = tool_arg_str(args, "path");
  if (!path || state.has_read(*path)) return std::nullopt;
  return outcome_err(fmt::format("拒绝执行：本次任务还没有读过 {}。请先用 read_file 读取该文件、确认当前内容后再改。"
                                 "没看过内容就写入等于盲改，这个门禁是硬性的。",
                                 *path));
}

std::optional<ToolOutcome> write_gate_check(std::string_view tool, const JobToolState& state, const json& args) {
  const ToolRow* row = tool_row(tool);
  // Only the row's flag is consulted, so a name without a row passes here; this check does not
  // decide whether a tool exists.
  if (!row || !row->read_before_write) return std::nullopt;
  return write_gate_path_check(state, args);
}

TextEdit apply_text_edit(std::string_view content, std::string_view old_text, std::string_view new_text,
                         bool replace_all) {
  // Must precede the loops below: an empty needle matches at any position and moves the search on
  // by 0, so they would not end.
  if (old_text.empty()) return {TextEdit::Result::Empty, 0, {}};
  std::size_t count = 0;
  // The search resumes after the whole match, so matches do not overlap: "aa" in "aaa" is found at
  // 0, the next search starts at 2, and the count is 1.
  for (auto at = content.find(old_text); at != std::string_view::npos; at = content.find(old_text, at + old_text.size()))
    ++count;
  if (count == 0) return {TextEdit::Result::NotFound, 0, {}};
  if (count > 1 && !replace_all) return {TextEdit::Result::Ambiguous, count, {}};

  std::string out;
  // An upper bound, since the removed text is not subtracted: 10 bytes with 2 matches of 3
  // replaced by 5 reserve 20 and use 14.
  out.reserve(content.size() + count * new_text.size());
  std::size_t from = 0;
  // Searches the original content, not the output, so a replacement that contains old_text is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa". It steps exactly like the counting loop,
  // which keeps count equal to the replacements made.
  for (auto at = content.find(old_text); at != std::string_view::npos; at = content.find(old_text, from)) {
    out.append(content.substr(from, at - from));
    out.append(new_text);
    from = at + old_text.size();
  }
  out.append(content.substr(from));
  return {TextEdit::Result::Replaced, count, std::move(out)};
}

awaitable<ToolOutcome> edit_file_tool(const ToolEnv& env, const json& args) {
  auto path = tool_arg_str(args, "path");
  auto old_text = tool_arg_str(args, "old_string");
  auto new_text = tool_arg_str(args, "new_string");
  if (!path || !old_text || !new_text) co_return outcome_err("缺少 path/old_string/new_string");
  const bool replace_all = tool_arg_true(args, "replace_all");
  // Decided before the remote read, which would be wasted. Two empty strings also end here, ahead
  // of the Empty case below.
  if (*old_text == *new_text)
    co_return outcome_err("old_string 与 new_string 相同，不会产生任何变化；如需确认内容请用 read_file。");

  auto read = co_await tool_read_file(env, *path, kEditReadLimit);
  if (auto* failed = std::get_if<ToolOutcome>(&read)) co_return std::move(*failed);
  // A reference into `read`, which has to stay alive until the edit is built; edit.text is a
  // string of its own.
  const auto& content = std::get<std::string>(read);
  if (!utf8_valid(content))
    co_return outcome_err(fmt::format("{} 不是有效的 UTF-8 文本，edit_file 只处理文本文件。", *path));

  auto edit = apply_text_edit(content, *old_text, *new_text, replace_all);
  switch (edit.result) {
    case TextEdit::Result::Empty: co_return outcome_err("old_string 不能为空。");
    case TextEdit::Result::NotFound:
      co_return outcome_err(
          fmt::format("文件里没有这段内容，可能已经改过了，请先用 read_file 读一次 {} 确认当前内容。", *path));
    case TextEdit::Result::Ambiguous:
      co_return outcome_err(fmt::format(
          "这段内容在文件里出现 {} 次，请带上更多上下文让它唯一；若确实要全部替换，请显式设置 replace_all=true。",
          edit.count));
    case TextEdit::Result::Replaced: break;
  }

  auto writing = tool_write_file(env, *path, std::move(edit.text));
  // A value here is the failure of the write. Returning it at once keeps the audit entry and the
  // success text for edits that were written.
  if (auto failed = co_await std::move(writing)) co_return std::move(*failed);
  json payload = {{"path", *path}, {"replacements", edit.count}};
  co_await tool_audit(env, "edit_file", std::move(payload));
  co_return outcome_ok(fmt::format("已编辑 {}（替换 {} 处，已备份原文件）", *path, edit.count));
}


// Two fields connect the tool to other code: read_before_write makes write_gate_check apply the
// path gate, and predict_after makes is_file_write_tool true, so its calls are snapshotted for the
// change display.
extern const ToolRow edit_file_row{
    .name = "edit_file",
    .description = prompts::tool::kEditFile,
    .parameters =
        [] {
          using schema::prop;
          return schema::object({{"path", prop("string", "目标文件路径")},
                                 {"old_string", prop("string", "要被替换的原文，需包含足够上下文以保证在文件中唯一")},
                                 {"new_string", prop("string", "替换后的新内容")},
                                 {"replace_all", prop("boolean", "为 true 时替换全部匹配（默认 false，要求唯一匹配）")}},
                                {"path", "old_string", "new_string"});
        },
    .body = edit_file_tool,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = false,
    .read_before_write = true,
    .classify = [](const json&, std::span<const std::string>,
                   const GuardContext&) { return guard_verdict(RiskLevel::Confirm, "write_fs", "编辑远端文件（保存前自动备份）"); },
    .summary = [](const json& args) { return "修改 " + tool_arg_text(args, "path"); },
    .predict_after = predict_edit,
};

}  // namespace pelorix::ai

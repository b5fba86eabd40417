// The file tools: read_file, write_file, list_dir and search_files. Reads
// are bounded (the file system refuses a file over the limit rather than
// cutting it) and every text that reaches the model passes the output cap.
#include <fmt/format.h>

#include "ai/tools/file_change.hpp"
#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_executor.hpp"
#include "ai/tools/tool_row.hpp"
#include "ai/tools/tool_schema.hpp"
#include "base/json.hpp"
#include "base/white_space.hpp"
#include "transport/shell_quote.hpp"

namespace pelorix::ai {
namespace {

// Runs the model's four file tools, each paired with a row that describes it, classifies its risk
// and words its summary. A body first checks its arguments, then gets a file system or session
// from the helpers; either can come back as a finished ToolOutcome, which is returned as it
// stands. Reading and writing go through shared helpers, listing through RemoteFs, and searching
// through a shell command run on the session's transport. The read is noted in the job's tool
// state, and the write row is the one that asks for a read first.
constexpr std::uint64_t kReadDefault = 122880;
constexpr std::uint64_t kReadMax = 1048576;
constexpr std::size_t kListMaxEntries = 500;
constexpr auto kSearchTimeout = std::chrono::seconds(30);

}  // namespace

// The helper yields either the text or a ready outcome for the failure, so the body has no error
// wording of its own beyond the missing argument.
awaitable<ToolOutcome> read_file_tool(const ToolEnv& env, const json& args) {
  auto path = tool_arg_str(args, "path");
  if (!path) co_return outcome_err("缺少 path");
  // Before the read: a failed read still lets the model create the file.
  env.job->tool_state.record_read(*path);
  // The default fills in a missing limit, and the minimum then holds down a large one: no value
  // gives 122880, and 5000000 becomes 1048576.
  const auto max_bytes = std::min(tool_arg_u64(args, "max_bytes").value_or(kReadDefault), kReadMax);

  auto read = co_await tool_read_file(env, *path, max_bytes);
  if (auto* failed = std::get_if<ToolOutcome>(&read)) co_return std::move(*failed);
  // Invalid UTF-8 is replaced before the cap is applied, so the cap measures the text that is
  // really returned.
  auto capped = cap_tool_output(utf8_lossy(std::get<std::string>(read)));
  auto outcome = outcome_ok(std::move(capped.text));
  outcome.truncated = capped.truncated;
  co_return outcome;
}

// A written file is replaced as a whole by `content`; an empty string counts as content, since the
// check is only for a missing argument.
awaitable<ToolOutcome> write_file_tool(const ToolEnv& env, const json& args) {
  auto path = tool_arg_str(args, "path");
  auto content = tool_arg_str(args, "content");
  if (!path || !content) co_return outcome_err("缺少 path/content");

  // Taken now because the next statement moves the content away, while the audit and the reply
  // still need its size.
  const auto bytes = content->size();
  auto writing = tool_write_file(env, *path, std::move(*content));
  // A value here is the failure. Returning it at once means that the audit entry and the success
  // text below are reached only after a write that worked.
  if (auto failed = co_await std::move(writing)) co_return std::move(*failed);
  // The audit gets the path and the byte count, not the content.
  json payload = {{"path", *path}, {"bytes", bytes}};
  co_await tool_audit(env, "write_file", std::move(payload));
  co_return outcome_ok(fmt::format("已写入 {}（{} 字节，已备份原文件）", *path, bytes));
}

awaitable<ToolOutcome> list_dir_tool(const ToolEnv& env, const json& args) {
  auto path = tool_arg_str(args, "path");
  if (!path) co_return outcome_err("缺少 path");

  // Holds either a refusal or the file system to use, so the refusal must be ruled out before the
  // std::get below.
  auto target = co_await tool_target_fs(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto fs = std::get<std::shared_ptr<RemoteFs>>(std::move(target));
  auto listed = co_await value_or_outcome(fs->list(*path), "列目录失败: ");
  if (auto* failed = std::get_if<ToolOutcome>(&listed)) co_return std::move(*failed);
  const auto& entries = std::get<std::vector<RemoteFileEntry>>(listed);

  std::string text;
  // The minimum also keeps the loop inside the vector: 3 entries show 3, and 800 show the first
  // 500 in the order the listing gave them.
  const auto shown = std::min(entries.size(), kListMaxEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& e = entries[i];
    if (i > 0) text += '\n';
    // The size is right-aligned in ten columns, so names line up: a directory etc of 4096 bytes
    // gives "d", a space, six spaces of fill, "4096 etc". A longer size widens its column and is
    // not cut.
    text += fmt::format("{} {:>10} {}", e.kind == "dir" ? 'd' : '-', e.size, e.name);
  }
  co_return outcome_ok(std::move(text));
}

// Builds one of two pipelines. Only `by` equal to "content" selects grep; a missing or different
// value falls through to find by name. Both end in head, which limits the result to 100 lines, and
// grep also stops after 3 matching lines in a file.
awaitable<ToolOutcome> search_files_tool(const ToolEnv& env, const json& args) {
  auto path = tool_arg_str(args, "path");
  auto pattern = tool_arg_str(args, "pattern");
  if (!path || !pattern) co_return outcome_err("缺少 path/pattern");
  // "./" keeps a path that starts with a dash from being read as an option.
  const auto quoted_path = shell_quote(path->starts_with('-') ? "./" + *path : *path);
  // Quoted so that the remote shell hands the pattern on as one word: *.log must reach find as
  // written, not be expanded by the shell first.
  const auto quoted_pattern = shell_quote(*pattern);
  // -e ... -- : a pattern that starts with a dash is still the pattern.
  const auto command =
      tool_arg_str(args, "by") == "content"
          ? fmt::format("grep -rn --binary-files=without-match -m 3 -I -e {} -- {} 2>/dev/null | head -100",
                        quoted_pattern, quoted_path)
          : fmt::format("find {} -name {} -maxdepth 6 2>/dev/null | head -100", quoted_path, quoted_pattern);

  auto target = tool_target_session(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto transport = std::get<std::shared_ptr<Transport>>(std::move(target));
  // The command is stopped from holding up the job by the 30-second limit; a failure to run it
  // becomes an outcome with the given prefix.
  auto ran = co_await value_or_outcome(transport->exec(command, kSearchTimeout), "搜索失败: ");
  if (auto* failed = std::get_if<ToolOutcome>(&ran)) co_return std::move(*failed);
  const auto& out = std::get<ExecOutput>(ran);

  auto capped = cap_tool_output(out.stdout_text);
  // Trimming serves only this test. Output that holds a match keeps its white space, which matters
  // for indented lines found by grep.
  if (trim_white_space(capped.text).empty()) capped.text = "无匹配";
  // Built by hand to carry the exit code, which for a pipeline is by default that of head, not of
  // grep or find. The text counts as truncated when either the cap or the transport cut it.
  ToolOutcome outcome{std::move(capped.text), true, capped.truncated || out.truncated, out.exit_code};
  co_return outcome;
}


// A const at namespace scope is local to its file by default; `extern` gives the row external
// linkage so that other files can refer to it.
extern const ToolRow read_file_row{
    .name = "read_file",
    .description = prompts::tool::kReadFile,
    .parameters = [] { return schema::object({{"path", schema::prop("string")}, {"max_bytes", schema::prop("number")}}, {"path"}); },
    .body = read_file_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json& args) { return "读取 " + tool_arg_text(args, "path"); },
};

// Unlike the other rows here, this one is closed to plan mode, needs an earlier read and runs to
// its end on a cancel. The classifier ignores its arguments, so every write gets the Confirm
// level. The predicted result is simply `content`, whatever the file held before, because a write
// replaces it all.
extern const ToolRow write_file_row{
    .name = "write_file",
    .description = prompts::tool::kWriteFile,
    .parameters =
        [] { return schema::object({{"path", schema::prop("string")}, {"content", schema::prop("string")}}, {"path", "content"}); },
    .body = write_file_tool,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = false,
    .read_before_write = true,
    .classify = [](const json&, std::span<const std::string>,
                   const GuardContext&) { return guard_verdict(RiskLevel::Confirm, "write_fs", "写入远端文件（保存前自动备份）"); },
    .summary = [](const json& args) { return "写入 " + tool_arg_text(args, "path"); },
    .predict_after = [](const json& args, const FileBefore&) { return tool_arg_str(args, "content"); },
};

extern const ToolRow list_dir_row{
    .name = "list_dir",
    .description = prompts::tool::kListDir,
    .parameters = [] { return schema::object({{"path", schema::prop("string")}}, {"path"}); },
    .body = list_dir_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json& args) { return "列出目录 " + tool_arg_text(args, "path"); },
};

// The schema requires `by`, although the body can do without it.
extern const ToolRow search_files_row{
    .name = "search_files",
    .description = prompts::tool::kSearchFiles,
    .parameters =
        [] {
          return schema::object({{"path", schema::prop("string")},
                                 {"pattern", schema::prop("string")},
                                 {"by", schema::string_enum({"name", "content"})}},
                                {"path", "pattern", "by"});
        },
    .body = search_files_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary =
        [](const json& args) {
          // Must stay the same test as in the body, so that the summary names the kind of search
          // that will run.
          if (tool_arg_str(args, "by") == "content")
            return fmt::format("在 {} 中搜索内容 {}", tool_arg_text(args, "path"), tool_arg_text(args, "pattern"));
          return fmt::format("在 {} 中查找文件 {}", tool_arg_text(args, "path"), tool_arg_text(args, "pattern"));
        },
};

}  // namespace pelorix::ai

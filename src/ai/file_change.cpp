// Tool-call display and file changes (file_change.hpp).
#include "ai/file_change.hpp"

#include <fmt/format.h>

#include "ai/file_edit.hpp"
#include "ai/tool_args.hpp"
#include "ai/tool_executor.hpp"
#include "base/utf8.hpp"

namespace pelorix::ai {
namespace {

// Counted in characters, whereas the two limits below are in bytes.
constexpr std::size_t kSummaryMaxChars = 200;
constexpr std::uint64_t kSnapshotReadLimit = 1048576;
// Limits the old and new text of a preview taken together.
constexpr std::size_t kPreviewMaxBytes = 524288;

// The member's text, or the empty text when it is missing or not a string.
std::string arg_text(const json& args, std::string_view key) { return tool_arg_str(args, key).value_or(""); }

// Shows the first command and, for a batch, the total: three commands starting with ls give "ls 等
// 3 条命令".
std::string exec_summary(const json& args) {
  const auto commands = tool_arg_str_list(args, "commands");
  if (commands.empty()) return "执行命令";
  if (commands.size() == 1) return commands[0];
  return fmt::format("{} 等 {} 条命令", commands[0], commands.size());
}

std::string docker_logs_summary(const json& args) {
  auto text = fmt::format("查看容器 {} 的日志", arg_text(args, "container_id"));
  if (auto tail = tool_arg_u64(args, "tail")) text += fmt::format("（末尾 {} 行）", *tail);
  // An empty filter is left out of the text, just like a missing one.
  if (auto grep = tool_arg_str(args, "grep"); grep && !grep->empty()) text += fmt::format("，过滤 {}", *grep);
  return text;
}

std::string docker_control_summary(const json& args) {
  auto action = arg_text(args, "action");
  // An action outside these four is shown as it was given. The view then points into `action`,
  // which lives until the text is formatted.
  std::string_view word = action == "start" ? "启动" : action == "stop" ? "停止" : action == "restart" ? "重启"
                        : action == "rm"    ? "删除"
                                            : std::string_view(action);
  return fmt::format("{}容器 {}", word, arg_text(args, "container_id"));
}

// Gives the untrimmed summary, which may hold line breaks and be of any length; tool_call_summary
// cleans it up. A tool name not handled here gives an empty text.
std::string raw_summary(std::string_view tool, const json& args) {
  if (tool == "exec_commands") return exec_summary(args);
  if (tool == "read_file") return "读取 " + arg_text(args, "path");
  if (tool == "write_file") return "写入 " + arg_text(args, "path");
  if (tool == "edit_file") return "修改 " + arg_text(args, "path");
  if (tool == "list_dir") return "列出目录 " + arg_text(args, "path");
  if (tool == "search_files") {
    // A missing `by` compares unequal to "content", so the call is described as a search for file
    // names.
    if (tool_arg_str(args, "by") == "content")
      return fmt::format("在 {} 中搜索内容 {}", arg_text(args, "path"), arg_text(args, "pattern"));
    return fmt::format("在 {} 中查找文件 {}", arg_text(args, "path"), arg_text(args, "pattern"));
  }
  if (tool == "read_screen") return "读取当前终端屏幕";
  if (tool == "send_keys") return "向终端发送按键 " + arg_text(args, "keys");
  if (tool == "wait_for") return "等待终端输出匹配 " + arg_text(args, "pattern");
  if (tool == "todo_write") return "更新任务清单";
  if (tool == "exit_plan_mode") return "提交方案";
  if (tool == "db_list_tables") return "列出数据库的表";
  if (tool == "db_describe") return "查看表结构 " + arg_text(args, "table");
  if (tool == "db_query") return arg_text(args, "sql");
  if (tool == "redis_scan") {
    auto pattern = arg_text(args, "pattern");
    return pattern.empty() ? "扫描 Redis 键" : "扫描 Redis 键 " + pattern;
  }
  if (tool == "list_assets") return "列出资产";
  if (tool == "ask_user") return arg_text(args, "question");
  if (tool == "docker_ps") return "列出容器";
  if (tool == "docker_logs") return docker_logs_summary(args);
  if (tool == "docker_exec")
    return fmt::format("在容器 {} 内执行 {}", arg_text(args, "container_id"), arg_text(args, "cmd"));
  if (tool == "docker_control") return docker_control_summary(args);
  return {};
}

}  // namespace

json to_json(const FileChange& change) {
  return {{"path", change.path}, {"before", change.before}, {"after", change.after}, {"kind", change.kind}};
}

// Makes the summary a single line of at most kSummaryMaxChars characters, plus an ellipsis if
// something was cut. Each CR or LF becomes one space, so the length in bytes does not change while
// scanning.
std::string tool_call_summary(std::string_view tool, const json& args) {
  std::string text = raw_summary(tool, args);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r' || b == '\n') text[i] = ' ';
    // UTF-8 continuation bytes are not counted, so a three-byte Chinese character counts once.
    if ((b & 0xC0) == 0x80) continue;
    if (++chars > kSummaryMaxChars) {
      // Here i is the first byte of character 201, so the cut keeps exactly 200 characters and
      // never splits one.
      text.resize(i);
      text += "…";
      break;
    }
  }
  return text;
}

bool is_file_write_tool(std::string_view tool) { return tool == "write_file" || tool == "edit_file"; }

// Tells apart a file that is absent, one with readable text, and the default FileBefore for the
// remaining cases. Exceptions from the file system calls inside the try block end in that default,
// so a failed snapshot there does not stop the tool call. The references must stay valid until the
// coroutine has finished.
awaitable<FileBefore> read_text_file_if_exists(const ToolEnv& env, const std::string& path) {
  auto target = co_await tool_target_fs(env);
  if (std::holds_alternative<ToolOutcome>(target)) co_return FileBefore{};
  auto fs = std::get<std::shared_ptr<RemoteFs>>(std::move(target));
  try {
    auto probing = fs->exists(path);
    if (!co_await std::move(probing)) co_return FileBefore{FileBefore::State::Absent, {}};
    auto reading = fs->read(path, kSnapshotReadLimit);
    std::string bytes = co_await std::move(reading);
    // The text ends up in JSON strings through to_json, and JSON text has to be valid UTF-8, so
    // binary content is not taken as text.
    if (!utf8_valid(bytes)) co_return FileBefore{};
    co_return FileBefore{FileBefore::State::Text, std::move(bytes)};
  } catch (const std::exception&) {
    co_return FileBefore{};
  }
}

// Works out the new content without touching the file. A write needs only its `content` argument,
// whatever was there before, while an edit is applied to the text in `before` and so needs a file
// that was read.
std::optional<std::string> predict_file_after(std::string_view tool, const json& args, const FileBefore& before) {
  if (tool == "write_file") return tool_arg_str(args, "content");
  if (tool != "edit_file" || before.state != FileBefore::State::Text) return std::nullopt;
  auto old_text = tool_arg_str(args, "old_string");
  if (!old_text) return std::nullopt;
  // A missing new_string counts as empty, which makes the edit a deletion. An edit that does not
  // end in Replaced predicts nothing.
  auto edit = apply_text_edit(before.text, *old_text, arg_text(args, "new_string"), tool_arg_true(args, "replace_all"));
  if (edit.result != TextEdit::Result::Replaced) return std::nullopt;
  return std::move(edit.text);
}

// Has to run before the tool does, because afterwards the old content is gone. Gives nullopt for
// tools that do not write files and for calls without a path.
awaitable<std::optional<FileSnapshot>> capture_file_snapshot(const ToolEnv& env, std::string_view tool,
                                                             const json& args) {
  if (!is_file_write_tool(tool)) co_return std::nullopt;
  auto path = tool_arg_str(args, "path");
  if (!path) co_return std::nullopt;
  FileSnapshot snap;
  snap.path = *path;
  snap.before = co_await read_text_file_if_exists(env, *path);
  snap.predicted_after = predict_file_after(tool, args, snap.before);
  co_return snap;
}

// Builds the change from the prediction alone, so it can be shown before the tool runs. There is
// none when the old content is unreadable, nothing is predicted or the texts are equal.
std::optional<FileChange> file_change_preview(const FileSnapshot& snapshot) {
  const auto& before = snapshot.before;
  if (before.state == FileBefore::State::Unreadable || !snapshot.predicted_after) return std::nullopt;
  const auto& after = *snapshot.predicted_after;
  // Two texts of 300000 bytes make 600000, over the limit of 524288, and give no preview.
  if (before.text == after || before.text.size() + after.size() > kPreviewMaxBytes) return std::nullopt;
  return FileChange{snapshot.path, before.text, after, before.state == FileBefore::State::Absent ? "create" : "modify"};
}

// Unlike file_change_preview, this applies no size limit.
std::optional<std::pair<std::string, std::string>> file_change_pair(const FileBefore& before,
                                                                    const std::optional<std::string>& after) {
  if (before.state == FileBefore::State::Unreadable || !after || before.text == *after) return std::nullopt;
  return std::pair{before.text, *after};
}

// The order matters: snapshot, run, read again. The tool's outcome is returned in every case, and
// a change is added only when the snapshot and the later text differ.
awaitable<ToolRun> run_tool_with_file_change(const ToolEnv& env, const std::string& name, const json& args) {
  auto snapshot = co_await capture_file_snapshot(env, name, args);
  auto outcome = co_await execute_tool(env, name, args);
  ToolRun run{std::move(outcome), std::nullopt};
  if (!snapshot) co_return run;
  auto reread = co_await read_text_file_if_exists(env, snapshot->path);
  // Text read back from the host takes precedence over the prediction, since it shows what the
  // file really holds. The prediction is used when the second read yields no text.
  std::optional<std::string> after = reread.state == FileBefore::State::Text ? std::optional(std::move(reread.text))
                                                                              : snapshot->predicted_after;
  if (auto pair = file_change_pair(snapshot->before, after)) {
    const char* kind = snapshot->before.state == FileBefore::State::Absent ? "create" : "modify";
    run.change = FileChange{snapshot->path, std::move(pair->first), std::move(pair->second), kind};
  }
  co_return run;
}

}  // namespace pelorix::ai

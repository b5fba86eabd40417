// Tool-call display and file changes (file_change.hpp).
#include "ai/tools/file_change.hpp"

#include <fmt/format.h>

#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tool_executor.hpp"
#include "base/utf8.hpp"

namespace pelorix::ai {
namespace {

// Turns a tool call into something that can be shown: one line of text, and a before/after pair
// when the call writes a file. A snapshot holds the file's present text and the text the tool's
// row predicts. file_change_preview makes a change from it before the call, while
// run_tool_with_file_change takes its own snapshot, executes the tool and reads the file again.
// Failed reads travel as the Unreadable state and unknown results as an empty optional, so both
// end in no change instead of an error.
constexpr std::size_t kSummaryMaxChars = 200;
constexpr std::uint64_t kSnapshotReadLimit = 1048576;
constexpr std::size_t kPreviewMaxBytes = 524288;

}  // namespace

json to_json(const FileChange& change) {
  return {{"path", change.path}, {"before", change.before}, {"after", change.after}, {"kind", change.kind}};
}

std::string tool_call_summary(std::string_view tool, const json& args) {
  const ToolRow* row = tool_row(tool);
  std::string text = row ? row->summary(args) : std::string();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r' || b == '\n') text[i] = ' ';
    // Bytes 0x80 to 0xBF continue a UTF-8 character and are not counted. The cut therefore falls
    // on the first byte of character 201 and leaves the 200 before it whole.
    if ((b & 0xC0) == 0x80) continue;
    if (++chars > kSummaryMaxChars) {
      text.resize(i);
      text += "…";
      break;
    }
  }
  return text;
}

bool is_file_write_tool(std::string_view tool) {
  const ToolRow* row = tool_row(tool);
  return row && row->predict_after;
}

awaitable<FileBefore> read_text_file_if_exists(const ToolEnv& env, const std::string& path) {
  auto target = co_await tool_target_fs(env);
  // Without a file system the result is a default FileBefore, whose state is Unreadable, not
  // Absent: a failure must not look like a file about to be created.
  if (std::holds_alternative<ToolOutcome>(target)) co_return FileBefore{};
  auto fs = std::get<std::shared_ptr<RemoteFs>>(std::move(target));
  try {
    auto probing = fs->exists(path);
    if (!co_await std::move(probing)) co_return FileBefore{FileBefore::State::Absent, {}};
    std::string bytes = co_await fs->read(path, kSnapshotReadLimit);
    if (!utf8_valid(bytes)) co_return FileBefore{};
    co_return FileBefore{FileBefore::State::Text, std::move(bytes)};
  } catch (const std::exception&) {
    co_return FileBefore{};
  }
}

std::optional<std::string> predict_file_after(std::string_view tool, const json& args, const FileBefore& before) {
  const ToolRow* row = tool_row(tool);
  if (!row || !row->predict_after) return std::nullopt;
  return row->predict_after(args, before);
}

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

std::optional<FileChange> file_change_preview(const FileSnapshot& snapshot) {
  const auto& before = snapshot.before;
  if (before.state == FileBefore::State::Unreadable || !snapshot.predicted_after) return std::nullopt;
  const auto& after = *snapshot.predicted_after;
  // An absent file has empty text, so creating an empty one counts as no change. The limit is on
  // the sum: two texts of 300000 bytes give 600000, over 524288, and no preview.
  if (before.text == after || before.text.size() + after.size() > kPreviewMaxBytes) return std::nullopt;
  return FileChange{snapshot.path, before.text, after, before.state == FileBefore::State::Absent ? "create" : "modify"};
}

std::optional<std::pair<std::string, std::string>> file_change_pair(const FileBefore& before,
                                                                    const std::optional<std::string>& after) {
  if (before.state == FileBefore::State::Unreadable || !after || before.text == *after) return std::nullopt;
  return std::pair{before.text, *after};
}

awaitable<ToolRun> run_tool_with_file_change(const ToolEnv& env, const std::string& name, const json& args) {
  // Has to come before execute_tool, which may overwrite the text that is needed as the before
  // side.
  auto snapshot = co_await capture_file_snapshot(env, name, args);
  auto outcome = co_await execute_tool(env, name, args);
  ToolRun run{std::move(outcome), std::nullopt};
  if (!snapshot) co_return run;
  auto reread = co_await read_text_file_if_exists(env, snapshot->path);
  // What is really in the file wins over the prediction, which serves when the second read yields
  // no text.
  std::optional<std::string> after = reread.state == FileBefore::State::Text ? std::optional(std::move(reread.text))
                                                                              : snapshot->predicted_after;
  if (auto pair = file_change_pair(snapshot->before, after)) {
    const char* kind = snapshot->before.state == FileBefore::State::Absent ? "create" : "modify";
    run.change = FileChange{snapshot->path, std::move(pair->first), std::move(pair->second), kind};
  }
  co_return run;
}

}  // namespace pelorix::ai

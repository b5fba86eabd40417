// What the browser is shown about a tool call besides its result: the
// one-line display of the call, and for the two tools that write files the
// change they would make (the preview of a confirmation) and the change
// they made (read again after the call). Both only observe: a failure here
// never stops the tool call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/tools/tool_env.hpp"
#include "ai/tools/tool_outcome.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::ai {

// A change of one file: the preview of a confirmation request, or what a
// finished call changed. kind is "create" or "modify".
struct FileChange {
  std::string path;
  std::string before;
  std::string after;
  std::string kind;
};

// {after, before, kind, path}
json to_json(const FileChange& change);

// The display text of a call (its row's summary; empty for a name without
// a row), before it is known whether it runs: at most 200 characters (then
// "…"), line breaks as blanks.
std::string tool_call_summary(std::string_view tool, const json& args);

// A tool whose row predicts the file it writes (write_file, edit_file).
bool is_file_write_tool(std::string_view tool);

struct FileBefore {
  enum class State : std::uint8_t { Text, Absent, Unreadable };
  State state = State::Unreadable;
  std::string text;  // State::Text only
};

// The file as UTF-8 text (at most 1 MiB), Absent when it does not exist;
// Unreadable for every failure, a larger file and bytes that are not UTF-8.
awaitable<FileBefore> read_text_file_if_exists(const ToolEnv& env, const std::string& path);

// What the file would hold after the call; none when that cannot be told.
std::optional<std::string> predict_file_after(std::string_view tool, const json& args, const FileBefore& before);

struct FileSnapshot {
  std::string path;
  FileBefore before;
  std::optional<std::string> predicted_after;
};

// Only for a file-writing tool whose `path` argument is a string.
awaitable<std::optional<FileSnapshot>> capture_file_snapshot(const ToolEnv& env, std::string_view tool,
                                                             const json& args);

// The preview of a confirmation: none when the file could not be read, the
// outcome cannot be predicted, nothing would change, or both texts together
// exceed 512 KiB (too big to show).
std::optional<FileChange> file_change_preview(const FileSnapshot& snapshot);

// (before, after) when both are known and differ; an absent file counts as
// the empty text.
std::optional<std::pair<std::string, std::string>> file_change_pair(const FileBefore& before,
                                                                    const std::optional<std::string>& after);

struct ToolRun {
  ToolOutcome outcome;
  std::optional<FileChange> change;  // what the call changed, for the fileChange event
};

// Runs the call through execute_tool; for a file-writing tool reads the
// file before and after and reports the change.
awaitable<ToolRun> run_tool_with_file_change(const ToolEnv& env, const std::string& name, const json& args);

}  // namespace pelorix::ai

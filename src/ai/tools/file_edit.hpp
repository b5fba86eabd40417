// File editing for the assistant: the read-before-write gate, the exact
// text replacement rule and the edit_file tool. The gate exists so the
// model never writes a file blind: only a path it read with read_file in
// the same job may be written or edited. The loop checks it before asking
// the user, and the executor again at dispatch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/job_tool_state.hpp"
#include "ai/tools/tool_env.hpp"
#include "ai/tools/tool_outcome.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::ai {

// A refusal when `args.path` is a string the job has not read (compared
// normalised; the text shows the path as sent). None when the path is
// missing or not a string: the tool reports that itself.
std::optional<ToolOutcome> write_gate_path_check(const JobToolState& state, const json& args);
// The path gate for a tool whose row asks for it (write_file, edit_file);
// other tools pass.
std::optional<ToolOutcome> write_gate_check(std::string_view tool, const JobToolState& state, const json& args);

struct TextEdit {
  enum class Result : std::uint8_t { Empty, NotFound, Ambiguous, Replaced };
  Result result = Result::Empty;
  std::size_t count = 0;  // occurrences (Ambiguous) or replacements (Replaced)
  std::string text;       // the edited content (Replaced)
};

// Replaces `old_text` in `content`: occurrences are counted left to right
// without overlapping; more than one is Ambiguous unless `replace_all`.
TextEdit apply_text_edit(std::string_view content, std::string_view old_text, std::string_view new_text,
                         bool replace_all);

// edit_file {path, old_string, new_string, replace_all}: reads the file
// (at most 2 MiB, UTF-8 only), applies the edit and writes it back with a
// backup. Every refusal leaves the file untouched.
awaitable<ToolOutcome> edit_file_tool(const ToolEnv& env, const json& args);

}  // namespace pelorix::ai

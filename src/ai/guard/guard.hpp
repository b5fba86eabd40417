// Risk guard: how risky a tool call of the assistant is, and whether it runs
// at once, waits for the user's confirmation, or is refused.
//
// Two layers. The classifiers are pure functions that give a GuardVerdict
// for a shell command, typed keys or an SQL text (a tool's row picks the
// one that fits its arguments). guard_decide_verdict combines a verdict
// with the user's permission mode. The guard keeps no
// state apart from rule tables built once per process; the user's custom
// danger rules are passed in on every call. Everything here is synchronous,
// never throws on any input, and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/ai_records.hpp"

namespace pelorix::ai {

enum class RiskLevel : std::uint8_t {
  Safe = 0,       // runs in every mode
  Confirm = 1,    // asks in read-write mode, runs in silent mode
  Danger = 2,     // asks in read-write and silent mode
  HardFloor = 3,  // never runs, in any mode
};

struct GuardVerdict {
  // Shown to the user and to the model.
  std::string reason;
  // The kind of risk ("sudo", "service", "docker_mutate", "package",
  // "process", "perm", "write_fs", "shell_pipe", "db_write", "danger",
  // "unknown"); none for Safe and HardFloor. The agent loop remembers a
  // per-job approval by category, never for "danger".
  std::optional<std::string_view> category;
  RiskLevel level = RiskLevel::Safe;

  bool operator==(const GuardVerdict&) const = default;
};

enum class GuardAction : std::uint8_t { Run = 0, Ask = 1, Refuse = 2 };

// A working directory as far as the caller knows it: an absolute path, a
// path inside the home directory (whose own path need not be known), or
// nothing.
struct GuardPlace {
  enum class Kind : std::uint8_t { Unknown, Home, Path };
  Kind kind = Kind::Home;
  // Path: absolute and normalised; Home: relative to the home directory
  // ("" for the home directory itself).
  std::string path;

  static GuardPlace unknown() { return {Kind::Unknown, {}}; }
  static GuardPlace home() { return {Kind::Home, {}}; }
  static GuardPlace at(std::string absolute) { return {Kind::Path, std::move(absolute)}; }
  bool operator==(const GuardPlace&) const = default;
};

// What the guard knows of where a call runs, besides its arguments. The
// defaults are those of a one-shot command on a host: it starts in the home
// directory, and no shell line editor reads it.
struct GuardContext {
  GuardPlace cwd = GuardPlace::home();
  // Lines typed into a tab: an interactive shell reads them (history
  // expansion, the line editor).
  bool interactive = false;
  // Keys typed into a tab: what was typed since its line last ran (the
  // tab's typed_line).
  std::string typed;
  // The tab's shell reads UTF-8: bytes beyond ASCII are characters, not
  // Meta keys.
  bool utf8 = true;
  // A line the assistant ran in the tab may have started a program that
  // reads the keys itself (a pager, an editor, a monitor), and the shell
  // has not been seen back at its prompt since.
  bool program_may_hold_keys = false;
  // A line the assistant ran in the tab changed its working directory.
  bool changed_directory = false;
};

struct GuardDecision {
  // The verdict's reason; for a refusal followed by why it was refused.
  std::string message;
  std::optional<std::string_view> category;
  GuardAction decision = GuardAction::Run;
  RiskLevel level = RiskLevel::Safe;
};

// The worst verdict of a batch of shell commands (the earliest on a tie; a
// hard floor ends the search).
GuardVerdict guard_classify_commands(std::span<const std::string> commands, std::span<const std::string> danger_rules,
                                     const GuardContext& where = {});

// The verdict of keys typed into a tab's shell (key names as send_keys
// takes them, `enter` pressing Enter after them), judged by the lines they
// make the shell run, each with the keys typed before it (`tab.typed` for
// the first). Keys other than text, Backspace, Ctrl+U, Ctrl+C and Enter
// need confirmation, and so does every line after them until a Ctrl+C.
// While a program the assistant started may read the keys itself
// (`tab.program_may_hold_keys`, or a line of these keys that may start
// one), only q and Ctrl+C go unasked. Bytes beyond ASCII need confirmation
// unless `tab.utf8`.
GuardVerdict guard_classify_keys(std::string_view keys, bool enter, std::span<const std::string> danger_rules,
                                 const GuardContext& tab);

// What running `keys` does to the tab's state that the guard keeps: a
// line that may start a program reading the keys itself, a line that
// changes the working directory.
struct GuardKeysEffect {
  bool may_hold_keys = false;
  bool changes_directory = false;
};
GuardKeysEffect guard_keys_effect(std::string_view keys, bool enter, const GuardContext& tab);

// A container action: every one needs confirmation.
GuardVerdict guard_classify_docker_action(std::string_view action);

// The verdict of a tool name no tool row declares: a few names the guard
// judges without a tool (read-only names, redis_command by its command
// word); any other name needs confirmation.
GuardVerdict guard_classify_unlisted_tool(std::string_view tool, const nlohmann::json& args);

// The verdict of one shell command line as bash would run it: Safe only
// for a line read exactly (guard_shell_grammar.hpp) whose every command is
// read-only. The hard floor takes what bash will run, with the line's own
// variables, braces and `cd` steps, from `where`: a program or the target
// of a hard-floor program that only a value unknown when the line is read
// decides is refused too. `danger_rules` are the user's texts; each,
// trimmed and case-folded, makes any command holding it a Danger.
GuardVerdict guard_classify_command(std::string_view command, std::span<const std::string> danger_rules,
                                    const GuardContext& where = {});

// The verdict of one SQL text; only plain reads (SELECT, SHOW, DESCRIBE,
// EXPLAIN, USE) are Safe. The database tool refuses anything that is not.
GuardVerdict guard_classify_sql(std::string_view sql);

// Why SQL whose statement reads may still write: a comment the server runs
// as code (`/*!…*/`, `/*M!…*/`), or a SELECT that writes a file on the
// server. Matched anywhere, quotes included.
std::optional<std::string> guard_sql_hidden_write(std::string_view sql);

// Applies the permission mode to a verdict: read-only runs only Safe
// calls, read-write asks for Confirm and Danger, silent asks only for
// Danger; HardFloor is refused in every mode.
GuardDecision guard_decide_verdict(records::PermissionMode mode, GuardVerdict verdict);

// `command` trimmed of Unicode white space and of leading environment
// assignments (`LANG=C ls` gives `ls`).
std::string guard_normalize_command(std::string_view command);

}  // namespace pelorix::ai

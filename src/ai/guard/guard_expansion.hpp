// What bash will run for a line: every command of the one reading
// (guard_shell_syntax.hpp), in compound commands and substitutions too,
// with its words expanded as far as the line itself decides them (its own
// assignments and loop lists, braces, `$'…'`, the tilde) and the wrappers
// that run another program taken off (sudo, env, nohup, timeout, xargs,
// find -exec, eval, sh -c …). A value the line does not decide stays
// unknown, and so does the working directory where neither the caller nor
// the line's `cd` steps tell it. Nothing here judges; the hard floor
// (guard_floor.hpp) and the rule patterns read the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_shell_syntax.hpp"

namespace pelorix::ai {

struct FieldPiece {
  enum class Kind : std::uint8_t {
    Text,     // these characters
    Pattern,  // a glob, as written
    Home,     // the home directory
    Digits,   // a number ($?, $$, $((…))): digits and a sign, never a path
    Unknown,  // any text at all
    Input,    // a path a program reads from its input: `place` or below it
  };
  Kind kind = Kind::Text;
  std::string text;
  GuardPlace place;  // Input only
};

// One word as it reaches the program.
struct Field {
  std::vector<FieldPiece> pieces;
  // The line does not spell it: a variable, a substitution, braces or
  // `$'…'` made it.
  bool expanded = false;
  // Holds an unquoted value the line does not know: it may be no word at
  // all, or several.
  bool may_split = false;

  bool known() const;   // only Text
  bool unknown() const; // holds an Unknown piece
  bool input() const;   // holds an Input piece
  // The text of the Text pieces (Home as "~", Pattern as written), for
  // known fields and for display.
  std::string text() const;
};

struct RunRedirect {
  SyntaxRedirect::Op op = SyntaxRedirect::Op::Input;
  int fd = -1;
  Field target;
};

// Where a command's standard input comes from.
enum class RunInput : std::uint8_t {
  Inherited,  // the line's own: the terminal in a tab, /dev/null for a command
  Pipe,       // the commands of the stage before it (`producers`)
  File,       // a file, a descriptor or a process substitution
  Text,       // a here-string or here-document (`input_text` when known)
};

struct CommandRun {
  // The program and its arguments as the program gets them. Empty for a
  // command of redirections only.
  std::vector<Field> argv;
  // Wrappers it ran through, outermost first (sudo, env, xargs, find …).
  std::vector<std::string> via;
  std::vector<RunRedirect> redirects;
  // The working directories it may run in (never empty).
  std::vector<GuardPlace> cwd;
  // Runs of one pipeline share `pipeline`; `stage` counts from 0.
  int pipeline = -1;
  int stage = 0;
  bool last_stage = true;
  RunInput input = RunInput::Inherited;
  std::optional<std::string> input_text;
  std::vector<std::size_t> producers;
  // Its standard output is a file, not the terminal or a pipe.
  bool output_redirected = false;
};

struct LineRuns {
  std::vector<CommandRun> runs;
  // Values combine, or braces expand, past any real line.
  bool too_many_values = false;
  bool too_many_braces = false;
  // Text the line hands to a shell to read (eval, sh -c, su -c, watch, a
  // name's subscript, its input) that it does not decide, or that nests
  // past any real line.
  bool unknown_shell_text = false;
  bool unreadable_shell_text = false;
  // A function that calls itself in a pipeline or in the background.
  bool fork_bomb = false;
  // The line evaluates arithmetic while a variable of it holds text that
  // may be code there (a substitution in quotes, a value read or printed
  // into it).
  bool code_in_arithmetic = false;
};

// `line`'s runs, starting in `cwd`.
LineRuns guard_line_runs(const SyntaxList& line, const GuardPlace& cwd);

// The text `run` reads on its input where the line decides it: a
// here-document or here-string, or `echo` of known words piped in.
std::optional<std::string> guard_input_text(const LineRuns& line, const CommandRun& run);

}  // namespace pelorix::ai

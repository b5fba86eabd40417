// The one shell reading a line may be judged read-only by: a small subset of
// bash, read exactly as an interactive bash reads it (history expansion on).
// A line outside the subset gets no reading at all, so whatever it does is
// never mistaken for what the guard understood.
//
// The subset: simple commands joined by `|`, `&&`, `||`, `;` and line
// breaks (as `bash -c` takes them; a tab's lines are split at Enter before
// they are read); words of plain characters, backslash escapes, single quotes and
// double quotes; `$NAME` alone or in double quotes; the globs `*` and `?`;
// `~` or `~/…` at the start of a word; assignments in front of a command;
// input redirections from a named file; output sent only to /dev/null or to
// another descriptor (`2>/dev/null`, `&>/dev/null`, `2>&1`, `>&2`).
// Everything else is outside: control characters, quoted or escaped line
// breaks, `!`
// outside single quotes, a `^` opening the line, `{`, `}`, `[` (but a lone
// `[` word), `(`, `)`, backquotes, every other `$` form, `&` alone, `|&`,
// `;;`, here-documents, other redirections, `#` opening a word, `~` anywhere
// else, reserved words where a command begins, and bytes that are not UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::ai {

struct ShellPart {
  enum class Kind : std::uint8_t {
    Text,      // the characters in `text`
    Variable,  // the value of the variable named `text`
    Glob,      // `*` or `?`, in `text`
    Home,      // a leading `~`: the home directory
  };
  Kind kind = Kind::Text;
  // Quoted text is neither split nor globbed; a quoted variable is one word.
  bool quoted = false;
  std::string text;
};

struct ShellWord {
  std::vector<ShellPart> parts;

  // Plain text only: the word is exactly `text()`.
  bool literal() const;
  // The text of the literal parts, in order, up to the first other part.
  std::string text() const;
};

struct ShellAssignment {
  std::string name;
  ShellWord value;
};

enum class ShellJoin : std::uint8_t { First, Pipe, And, Or, Then };

struct ShellCommand {
  ShellJoin join = ShellJoin::First;  // how it follows the command before it
  std::vector<ShellAssignment> assignments;
  std::vector<ShellWord> words;  // the program and its arguments; may be empty
  std::vector<ShellWord> inputs;  // files read by `<`
};

// The commands of `line` in order, or none when the line is outside the
// subset. Blanks (space, tab) around the line are ignored.
std::optional<std::vector<ShellCommand>> guard_read_shell(std::string_view line);

}  // namespace pelorix::ai

// The one reading of a command line (guard_shell_syntax.hpp), and the
// subset of it that the read-only test takes: a line read exactly as bash
// reads it, interactive or not, with history expansion noted where an
// interactive shell would make it.
//
// The subset: simple commands joined by `|`, `&&`, `||`, `;` and line
// breaks (as `bash -c` takes them; a tab's lines are split at Enter before
// they are read), with an optional leading `time`; words of plain
// characters, backslash escapes, single quotes and double quotes; `$NAME`
// alone or in double quotes; the globs `*` and `?`; `~` or `~/…` at the start
// of a word; assignments in front of a command; input redirections from a
// named file; output sent only to /dev/null or to another descriptor
// (`2>/dev/null`, `&>/dev/null`, `2>&1`, `>&2`). Everything else is outside:
// control characters, quoted or escaped line breaks, `!` outside single
// quotes, a `^` opening the line, `{`, `}`, `[` (but a lone `[` word), `(`,
// `)`, backquotes, every other `$` form, `&` alone, `|&`, `;;`,
// here-documents, other redirections, comments, `~` after `=` or `:`,
// reserved words where a command begins, and bytes that are not UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/guard/guard_shell_syntax.hpp"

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

struct ShellParse {
  SyntaxList line;
  // Read to its end; false for a syntax error, an open quote or nesting past
  // any real line: then nothing of the line is known.
  bool complete = false;
  // Inside the subset above.
  bool strict = false;
  // An interactive shell would make a history expansion on the line first.
  bool history = false;
  // One that builds new text out of earlier lines (word designators,
  // modifiers, `!$`, `!*`, `^old^new`), not only repeats one.
  bool history_builds = false;
  // Not read because it nests deeper than any real line: bash may still
  // run it.
  bool too_deep = false;
};

// The line read whole. Linear in its length; nesting is bounded.
ShellParse guard_parse_shell(std::string_view line);

// The commands of `line` in order, or none when the line is outside the
// subset. Blanks (space, tab) around the line are ignored.
std::optional<std::vector<ShellCommand>> guard_read_shell(std::string_view line);
// The same, of a line already read.
std::optional<std::vector<ShellCommand>> guard_read_shell(const ShellParse& parse);

}  // namespace pelorix::ai

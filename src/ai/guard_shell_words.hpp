// The simple commands a POSIX shell would run for one command line, as far
// as the read-only test needs them: cut at every unquoted `;`, `|`, `&`,
// line break and parenthesis; the commands inside `$(…)`, backquotes and
// `<(…)`/`>(…)` listed as commands of their own (also inside double
// quotes); words with their quotes and backslashes removed. Output
// redirections are not words: a redirection to anything but /dev/null is
// reported, `>&N` and `2>&1` are not redirections to a file.
//
// This reader over-approximates on purpose: text that a shell would treat as
// a comment or a here-document body is read as commands, so it can only make
// a line look less safe than it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::ai {

struct ShellWords {
  // One entry per simple command, in the order met; a substitution stands
  // as a "$" inside the word that held it, so `$(…) -n` starts with "$".
  std::vector<std::vector<std::string>> commands;
  bool writes_file = false;
};

// Linear in the length of `line`, with no recursion (nesting depth is not
// bounded by the stack).
ShellWords guard_shell_words(std::string_view line);

}  // namespace pelorix::ai

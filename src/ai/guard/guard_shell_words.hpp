// The simple commands a POSIX shell would run for one command line, as far
// as the read-only test needs them: cut at every unquoted `;`, `|`, `&`,
// line break and parenthesis; the commands inside `$(…)`, backquotes and
// `<(…)`/`>(…)` listed as commands of their own (also inside double
// quotes); words with their quotes and backslashes removed. Output
// redirections are not words: one to anything but /dev/null fails the line,
// while `>&N` and `2>&1` copy descriptors and write no file.
//
// Expansions stay visible in the words: `$NAME` and `${NAME}` stand as
// kExpansionMark NAME kExpansionMark, every expansion whose value cannot be
// named (`$(…)`, backquotes, `${x:-y}`, `$1`) as two marks. Arithmetic
// `$((…))` gives a number and stands as "1".
//
// This reader over-approximates on purpose: text that a shell would treat as
// a comment or a here-document body is read as commands, so it can only make
// a line look less safe than it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::ai {

inline constexpr char kExpansionMark = '\x01';

inline bool guard_has_expansion(std::string_view word) {
  return word.find(kExpansionMark) != std::string_view::npos;
}

// Hands the words of each simple command, in the order met, to `each`.
// True when every call returned true, nothing was
// redirected to a file and substitutions nested no deeper than a real
// command line would; reading stops at the first failure. Linear in the
// length of `line`, with no recursion.
bool guard_shell_commands(std::string_view line,
                          const std::function<bool(const std::vector<std::string>& words)>& each);

// The same reading for the hard floor, which must see every command: a
// redirection fails nothing and its target is left out of the words.
void guard_shell_commands_all(std::string_view line,
                              const std::function<void(const std::vector<std::string>& words)>& each);

}  // namespace pelorix::ai

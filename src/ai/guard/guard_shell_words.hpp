// The simple commands a POSIX shell might run for one command line, read
// generously for the hard floor and the danger rules (the read-only test
// has a strict reader of its own, guard_shell_grammar.hpp): cut at every unquoted `;`, `|`, `&`,
// line break and parenthesis; the commands inside `$(…)`, backquotes and
// `<(…)`/`>(…)` listed as commands of their own (also inside double
// quotes); words with their quotes and backslashes removed. Redirections
// are not words.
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

// Hands the words of each simple command, in the order met, to `each`;
// substitutions nested deeper than a real line stop the reading. Linear in
// the length of `line`, with no recursion.
void guard_shell_commands_all(std::string_view line,
                              const std::function<void(const std::vector<std::string>& words)>& each);

}  // namespace pelorix::ai

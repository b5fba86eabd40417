// The simple commands a POSIX shell would run for one command line, as far
// as the read-only test needs them: cut at every unquoted `;`, `|`, `&`,
// line break and parenthesis; the commands inside `$(…)`, backquotes and
// `<(…)`/`>(…)` listed as commands of their own (also inside double
// quotes); words with their quotes and backslashes removed. Output
// redirections are not words: one to anything but /dev/null fails the line,
// while `>&N` and `2>&1` copy descriptors and write no file.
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

// Hands the words of each simple command, in the order met, to `each`; a
// substitution stands as a "$" inside the word that held it, so `$(…) -n`
// starts with "$". True when every call returned true, nothing was
// redirected to a file and substitutions nested no deeper than a real
// command line would; reading stops at the first failure. Linear in the
// length of `line`, with no recursion.
bool guard_shell_commands(std::string_view line,
                          const std::function<bool(const std::vector<std::string>& words)>& each);

}  // namespace pelorix::ai

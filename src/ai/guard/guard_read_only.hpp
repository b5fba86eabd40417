// The read-only test of a shell command line: the last step of the command
// classifier, reached only when no rule hit. It takes only the strict
// reading of the line (guard_shell_grammar.hpp), and that reading is
// read-only when every command in it is: assignments in front of it only
// set the locale, the time zone or the terminal; its program is named
// plainly, by a bare name or in a system directory; and that program has a
// read-only rule (guard_programs.hpp) that holds for its arguments, whatever
// words its expansions may give.
#pragma once

#include <span>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_shell_grammar.hpp"

namespace pelorix::ai {

// `where` tells whether an earlier line of the tab changed its working
// directory, as a `cd` earlier on the same line does.
bool guard_read_only(std::span<const ShellCommand> line, const GuardContext& where);

}  // namespace pelorix::ai

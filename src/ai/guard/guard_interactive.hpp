// Lines after which the keys may no longer reach the shell: a pager, an
// editor, a monitor or a client that reads the terminal itself, and the
// commands that page their output by default when it goes to a terminal.
// And lines that change the working directory, so that a later line's
// program is judged as if the `cd` stood in front of it.
#pragma once

#include <string_view>

#include "ai/guard/guard.hpp"

namespace pelorix::ai {

GuardKeysEffect guard_line_effect(std::string_view line, const GuardContext& where);

}  // namespace pelorix::ai

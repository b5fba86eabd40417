// What the risk guard knows of a terminal tab besides the keys it judges:
// the shell's working directory and whether it reads UTF-8, as the shell
// tells them (a local shell does; of an SSH tab neither is known), what
// was typed into it, and what the lines the assistant typed may have left
// running. Keys reach the shell's line editor only while it reads a line:
// after a line that may have started a program reading the keys itself,
// the tab is taken to hold such a program until the shell is seen back at
// its prompt (a local shell: the terminal's foreground is the shell's; an
// SSH tab: a prompt on the screen after the line).
#pragma once

#include <string_view>

#include "ai/guard/guard.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::ai {

GuardContext tab_guard_context(terminal::TerminalTab& tab);

// What the tab shows before keys are typed, for tab_guard_typed.
struct TabBeforeKeys {
  GuardContext context;
  std::string prompt;  // the text left of the cursor, less what was typed
};
TabBeforeKeys tab_guard_before(terminal::TerminalTab& tab);

// Notes, once `keys` went into the tab, the lines among them that may
// have started a program reading the keys, or changed directory.
void tab_guard_typed(terminal::TerminalTab& tab, const TabBeforeKeys& before, std::string_view keys, bool enter);

}  // namespace pelorix::ai

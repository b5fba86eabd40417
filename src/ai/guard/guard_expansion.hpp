// The commands of a line as the shell would run them once its own
// assignments are expanded, for the hard floor and the danger rules: a
// program hidden behind quotes (`d''d`), a backslash (`\mkfs.ext4`) or a
// variable (`R=rm; $R -rf /`) stands in plain words here. Every `$NAME` is
// tried with each value the line assigns to NAME anywhere (`NAME=…` in front
// of a command or after export, declare, local, readonly, typeset); a name
// the line never assigns keeps an unknown value, and where that value is a
// program (the first word after assignments and wrappers such as nohup,
// timeout, xargs or busybox) it is tried as each program the hard floor
// names (rm, dd, and mkfs when the command names a device).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::ai {

struct ResolvedCommands {
  // Each simple command's words joined by blanks and lowercased, one text
  // per combination of values.
  std::vector<std::string> texts;
  // The names each command's program word can take (quotes and escapes
  // removed, the line's own assignments put in), each once; a value the
  // line does not give is left out.
  std::vector<std::string> programs;
  // More combinations than anyone writes: the line cannot be judged.
  bool too_many = false;
};

// `texts` is empty for a line with no expansion, backquote or backslash
// inside a word: its segments, with their quote characters taken out
// (guard_command.cpp), show every program.
ResolvedCommands guard_resolve_commands(std::string_view line);

}  // namespace pelorix::ai

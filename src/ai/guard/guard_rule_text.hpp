// The one reading as the rule patterns read it. Each command is written
// out with its quotes taken out and its expansions as the line spells
// them (`$(…)` stays, so does `$R`), `$'…'` decoded, and the segments are
// cut where a new pipeline or list starts (`;`, `|`, `||`, a compound
// command's body), so `a && b` stays one segment, as the patterns expect.
// Commands inside substitutions are segments of their own as well.
// Here-document bodies are no command and are not written.
#pragma once

#include <string>
#include <vector>

#include "ai/guard/guard_expansion.hpp"
#include "ai/guard/guard_shell_syntax.hpp"

namespace pelorix::ai {

struct RuleText {
  std::vector<std::string> segments;
  // The whole line with its separators, for patterns across a pipe.
  std::string whole;
};

RuleText guard_rule_text(const SyntaxList& line);

// A run as the patterns read it: the program and arguments bash hands
// over, a value unknown when the line is read as \x01.
std::string guard_run_text(const CommandRun& run);

}  // namespace pelorix::ai

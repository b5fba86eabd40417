// The guard's process-wide rule tables: the hard-floor, danger and confirm
// patterns and the lone pattern for download-and-run (the read-only
// programs have rules of their own, guard_programs.hpp). Built on first
// use (thread-safe static initialisation) and never changed afterwards, so
// classifiers read them without locks.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace pelorix::ai {

using GuardPattern = std::shared_ptr<const re2::RE2>;

// Compiles `pattern`; one that does not compile becomes a shared pattern
// that matches nothing, so a broken rule silently never hits.
GuardPattern guard_compile_regex(std::string_view pattern);

struct GuardRule {
  GuardPattern pattern;
  std::string_view category;  // empty for the hard floor
  std::string_view reason;
};

struct GuardRuleTable {
  std::vector<GuardRule> hard_floor;
  std::vector<GuardRule> danger;
  std::vector<GuardRule> confirm;
  // Every pattern of the three lists in one automaton, numbered hard floor
  // first, then danger, then confirm: one pass over a segment instead of 33.
  std::unique_ptr<re2::RE2::Set> combined;
};

// The rules that match `text` as indices into hard_floor, then danger, then
// confirm, ascending. Falls back to one search per rule when the combined
// automaton runs out of memory, so no hit is ever lost.
std::vector<int> guard_rule_hits(const GuardRuleTable& rules, std::string_view text);

const GuardRuleTable& guard_rules();
// curl or wget piped into a shell, searched in the whole lowercased command.
const re2::RE2& guard_pipe_to_shell();

// Searches `text` for the pattern anywhere (an unanchored match).
inline bool guard_search(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace pelorix::ai

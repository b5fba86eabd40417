// Classifying SQL for the database tool: the first word after comments
// decides; statements that are neither plain reads nor SET/DROP go through
// the command rules, which only decide whether they are a hard floor.
#include "ai/guard/guard.hpp"
#include "ai/guard/guard_rules.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_verdicts.hpp"

namespace pelorix::ai {

GuardVerdict guard_classify_sql(std::string_view sql) {
  std::string text = ascii_lower(guard_trim(sql));
  re2::RE2::GlobalReplace(&text, guard_sql_comment(), "");
  std::string_view word = guard_first_word(text);
  if (word.empty()) return guard_safe();
  for (std::string_view read : {"use", "show", "desc", "describe", "select", "explain"})
    if (word == read) return guard_safe();
  if (word == "set") return guard_verdict(RiskLevel::Confirm, "db_write", "SET 变更需确认");
  if (word == "drop") {
    if (text.find(" database ") != std::string::npos || text.find(" schema ") != std::string::npos)
      return guard_hard_floor("DROP DATABASE/SCHEMA");
    return guard_verdict(RiskLevel::Confirm, "db_write", "DROP 语句");
  }
  GuardVerdict as_command = guard_classify_command(text, {});
  if (as_command.level == RiskLevel::HardFloor) return as_command;
  return guard_verdict(RiskLevel::Confirm, "db_write", "非只读 SQL");
}

}  // namespace pelorix::ai

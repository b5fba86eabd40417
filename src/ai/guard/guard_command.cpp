// Classifying one shell command line. The line is read once
// (guard_shell_grammar.hpp); everything else judges that reading: the
// hard-floor patterns on its commands as written and as they run, the
// hard floor on what bash will run (guard_floor.hpp), then the user's own
// danger rules and the danger rules, a download piped into a shell, the
// confirm rules, and the read-only test. Anything left needs confirmation.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_expansion.hpp"
#include "ai/guard/guard_floor.hpp"
#include "ai/guard/guard_read_only.hpp"
#include "ai/guard/guard_rule_text.hpp"
#include "ai/guard/guard_rules.hpp"
#include "ai/guard/guard_shell_grammar.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_verdicts.hpp"
#include "ai/guard/guard_wrappers.hpp"

namespace pelorix::ai {
namespace {

struct CustomRule {
  std::string_view text;  // trimmed, as the user wrote it: the reason quotes it
  std::string lowered;
};

std::vector<CustomRule> custom_rules(std::span<const std::string> danger_rules) {
  std::vector<CustomRule> out;
  for (const auto& rule : danger_rules) {
    std::string_view trimmed = guard_trim(rule);
    if (!trimmed.empty()) out.push_back({trimmed, ascii_lower(trimmed)});
  }
  return out;
}

// A text the patterns read. Their `\s` knows only ASCII white space, so a
// text holding other white space is also read with plain spaces in its
// place.
struct Segment {
  std::string text;
  std::optional<std::string> plain;

  explicit Segment(std::string t) : text(std::move(t)), plain(guard_plain_spaces(text)) {}

  // Indices of the matching rules (hard floor, danger, confirm), ascending.
  std::vector<int> hits(const GuardRuleTable& rules) const {
    std::vector<int> h = guard_rule_hits(rules, text);
    if (plain) {
      std::vector<int> more = guard_rule_hits(rules, *plain);
      h.insert(h.end(), more.begin(), more.end());
      std::sort(h.begin(), h.end());
    }
    return h;
  }
  bool contains(std::string_view needle) const {
    return text.find(needle) != std::string::npos || (plain && plain->find(needle) != std::string::npos);
  }
};

// The verdicts of the pattern rules over a line's texts: the first hard
// floor, the first danger and the first confirm verdict.
struct PatternVerdicts {
  std::optional<GuardVerdict> floor, danger, confirm;

  void add(const Segment& seg, const std::vector<CustomRule>& custom, bool confirm_rules) {
    const GuardRuleTable& rules = guard_rules();
    const std::vector<int> hits = seg.hits(rules);
    const int danger_start = static_cast<int>(rules.hard_floor.size());
    const int confirm_start = danger_start + static_cast<int>(rules.danger.size());
    if (!floor && !hits.empty() && hits.front() < danger_start)
      floor = guard_hard_floor(rules.hard_floor[hits.front()].reason);
    if (danger) return;
    for (const auto& r : custom)
      if (seg.contains(r.lowered)) {
        danger = guard_verdict(RiskLevel::Danger, "danger", "命中自定义危险规则「" + std::string(r.text) + "」");
        return;
      }
    auto first = std::lower_bound(hits.begin(), hits.end(), danger_start);
    if (first != hits.end() && *first < confirm_start) {
      const GuardRule& r = rules.danger[*first - danger_start];
      danger = guard_verdict(RiskLevel::Danger, r.category, r.reason);
    } else if (first != hits.end() && confirm_rules && !confirm) {
      const GuardRule& r = rules.confirm[*first - confirm_start];
      confirm = guard_verdict(RiskLevel::Confirm, r.category, r.reason);
    }
  }
};

// A shell reading its commands from a download.
bool download_into_shell(const LineRuns& runs) {
  for (const auto& r : runs.runs) {
    if (r.input != RunInput::Pipe || r.argv.empty()) continue;
    if (guard_wrapped_call(r.argv).kind != WrappedCall::Kind::ShellInput) continue;
    for (std::size_t p : r.producers) {
      const CommandRun& producer = runs.runs[p];
      const std::string name = guard_run_program(producer);
      if (name == "curl" || name == "wget") return true;
    }
  }
  return false;
}

}  // namespace

// The levels are tried highest first over the whole line, so no lower
// verdict of an earlier command (a download piped into a shell, a confirm
// rule) can hide a hard floor or a danger further on.
GuardVerdict guard_classify_command(std::string_view command, std::span<const std::string> danger_rules,
                                    const GuardContext& where) {
  if (guard_normalize_command(command).empty()) return guard_safe();
  const ShellParse parse = guard_parse_shell(command);

  const std::vector<CustomRule> custom = custom_rules(danger_rules);
  const LineRuns runs = guard_line_runs(parse.line, where.cwd);
  const RuleText text = guard_rule_text(parse.line);
  PatternVerdicts found;
  for (const auto& s : text.segments) {
    std::string prepared = guard_prepare_segment(s);
    if (!prepared.empty()) found.add(Segment(std::move(prepared)), custom, true);
  }
  // The commands as they run, with the line's values put in.
  for (const auto& r : runs.runs) {
    std::string t = ascii_lower(guard_run_text(r));
    if (!t.empty()) found.add(Segment(std::move(t)), custom, false);
  }
  if (found.floor) return *std::move(found.floor);
  if (auto floor = guard_floor(runs)) return *std::move(floor);
  if (parse.too_deep) return guard_hard_floor("命令行嵌套过深，无法判断将执行的内容");
  if (found.danger) return *std::move(found.danger);

  const Segment whole(ascii_lower(text.whole));
  if (download_into_shell(runs) || guard_search(guard_pipe_to_shell(), whole.text) ||
      (whole.plain && guard_search(guard_pipe_to_shell(), *whole.plain)))
    return guard_verdict(RiskLevel::Confirm, "shell_pipe", "下载脚本直接执行");
  if (found.confirm) return *std::move(found.confirm);

  if (!parse.complete || (where.interactive && parse.history)) return guard_unknown();
  std::optional<std::vector<ShellCommand>> exact = guard_read_shell(parse);
  if (exact && guard_read_only(*exact, where)) return guard_safe();
  return guard_unknown();
}

}  // namespace pelorix::ai

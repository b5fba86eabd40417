// Classifying one shell command line: the hard floor on every segment and on
// every command as its expansions make it, then the user's own danger rules
// and the danger rules the same way, then a download piped into a shell, the
// confirm rules on every segment, and the read-only test of the whole line.
// Anything left needs confirmation.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_expansion.hpp"
#include "ai/guard/guard_read_only.hpp"
#include "ai/guard/guard_readings.hpp"
#include "ai/guard/guard_removal.hpp"
#include "ai/guard/guard_rules.hpp"
#include "ai/guard/guard_shell_grammar.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_verdicts.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kReasonTooManyValues = "变量取值组合过多，无法判断";
constexpr std::string_view kReasonTooManyBraces = "花括号展开过多，无法判断";
constexpr std::string_view kReasonForkBomb = "fork 炸弹";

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

// The patterns' `\s` knows only ASCII white space, so a segment that holds
// other white space is also tried with plain spaces in its place.
struct Segment {
  std::string text;
  std::optional<std::string> plain;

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

// The segment with its quote characters taken out, where a quote joins two
// parts of one word (`d''d`, `r"m"`); none where quotes only wrap words.
std::optional<std::string> without_quotes(std::string_view s) {
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("_.-/=:").find(c) != std::string_view::npos;
  };
  bool joins = false;
  char open = 0;
  for (std::size_t i = 0; i < s.size() && !joins; ++i) {
    char c = s[i];
    if (open ? c != open : c != '\'' && c != '"') continue;
    if (!open) {
      joins = i > 0 && (word_char(s[i - 1]) || s[i - 1] == '\'' || s[i - 1] == '"');
      open = c;
    } else {
      joins = i + 1 < s.size() && (word_char(s[i + 1]) || s[i + 1] == '\'' || s[i + 1] == '"');
      open = 0;
    }
  }
  if (!joins) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\'' && c != '"') out.push_back(c);
  return out;
}

// The verdicts of a line's segments, gathered in one pass: a hard floor
// ends it at once, the first danger and the first confirm verdict wait.
struct LineVerdicts {
  const std::vector<CustomRule>& custom;
  std::optional<GuardVerdict> danger;
  std::optional<GuardVerdict> confirm;

  // False once a hard floor is found (then in `danger`).
  bool add(const Segment& seg, bool confirm_rules) {
    const GuardRuleTable& rules = guard_rules();
    const std::vector<int> hits = seg.hits(rules);
    const int danger_start = static_cast<int>(rules.hard_floor.size());
    const int confirm_start = danger_start + static_cast<int>(rules.danger.size());
    if (!hits.empty() && hits.front() < danger_start) {
      danger = guard_hard_floor(rules.hard_floor[hits.front()].reason);
      return false;
    }
    if (auto v = guard_recursive_removal(seg.text)) {
      danger = std::move(v);
      return false;
    }
    if (danger) return true;
    for (const auto& r : custom)
      if (seg.contains(r.lowered)) {
        danger = guard_verdict(RiskLevel::Danger, "danger", "命中自定义危险规则「" + std::string(r.text) + "」");
        return true;
      }
    auto first = std::lower_bound(hits.begin(), hits.end(), danger_start);
    if (first != hits.end() && *first < confirm_start) {
      const GuardRule& r = rules.danger[*first - danger_start];
      danger = guard_verdict(RiskLevel::Danger, r.category, r.reason);
    } else if (first != hits.end() && confirm_rules && !confirm) {
      const GuardRule& r = rules.confirm[*first - confirm_start];
      confirm = guard_verdict(RiskLevel::Confirm, r.category, r.reason);
    }
    return true;
  }
};

}  // namespace

// The levels are tried highest first over the whole line, so no lower
// verdict of an earlier segment (a download piped into a shell, a confirm
// rule) can hide a hard floor or a danger further on. The commands with
// their expansions put in are judged by the hard floor and the danger rules
// as well.
GuardVerdict guard_classify_command(std::string_view command, std::span<const std::string> danger_rules) {
  std::string normalized = guard_normalize_command(command);
  if (normalized.empty()) return guard_safe();

  std::vector<CustomRule> custom = custom_rules(danger_rules);
  LineVerdicts found{custom, std::nullopt, std::nullopt};
  auto hard = [&] { return *std::move(found.danger); };
  auto add_segments = [&](std::string_view text, bool confirm_rules) {
    for (const auto& raw : guard_segments(text)) {
      Segment seg{guard_prepare_segment(raw), std::nullopt};
      if (seg.text.empty()) continue;
      seg.plain = guard_plain_spaces(seg.text);
      if (!found.add(seg, confirm_rules)) return false;
      // Quotes alone can still split a program's name (`d''d`).
      if (auto bare = without_quotes(seg.text))
        if (!found.add({*std::move(bare), std::nullopt}, false)) return false;
    }
    return true;
  };
  if (!add_segments(normalized, true)) return hard();

  // What bash makes of `$'…'` and of braces is judged like the raw text.
  HardFloorReading reading = guard_hard_floor_reading(command);
  if (reading.too_large) return guard_hard_floor(kReasonTooManyBraces);
  if (reading.text && !add_segments(guard_normalize_command(*reading.text), false)) return hard();
  const std::string_view as_read = reading.text ? std::string_view(*reading.text) : command;
  if (guard_fork_bomb(command) || guard_fork_bomb(as_read)) return guard_hard_floor(kReasonForkBomb);

  ResolvedCommands resolved = guard_resolve_commands(as_read);
  if (resolved.too_many) return guard_hard_floor(kReasonTooManyValues);
  for (auto& text : resolved.texts)
    if (!found.add({std::move(text), std::nullopt}, false)) return hard();

  // Read exactly, or not at all: a line the strict reading does not take
  // whole, or that leaves a program or a variable to a value, and reaches a
  // hard-floor program by any other means than its plain name, hides what
  // it runs.
  std::optional<std::vector<ShellCommand>> exact = guard_read_shell(command);
  if (!exact || !guard_plain_commands(*exact))
    for (const auto& program : resolved.programs)
      if (guard_hard_floor_program(program) && !guard_names_plainly(command, program))
        return guard_hard_floor("经 shell 展开或转义调用高危程序 " + program);
  if (found.danger) return *std::move(found.danger);

  std::string whole = ascii_lower(normalized);
  std::optional<std::string> whole_plain = guard_plain_spaces(whole);
  if (guard_search(guard_pipe_to_shell(), whole) || (whole_plain && guard_search(guard_pipe_to_shell(), *whole_plain)))
    return guard_verdict(RiskLevel::Confirm, "shell_pipe", "下载脚本直接执行");
  if (found.confirm) return *std::move(found.confirm);

  if (exact && guard_read_only(*exact)) return guard_safe();
  return guard_unknown();
}

}  // namespace pelorix::ai

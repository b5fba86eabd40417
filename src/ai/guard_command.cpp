// Classifying one shell command line: a download piped into a shell first,
// then the rules on every segment (hard floor, the user's own danger rules,
// danger, confirm; the first hit wins), then the read-only test of the whole
// line. Anything left needs confirmation.
#include <optional>
#include <string>
#include <vector>

#include "ai/guard.hpp"
#include "ai/guard_read_only.hpp"
#include "ai/guard_removal.hpp"
#include "ai/guard_rules.hpp"
#include "ai/guard_text.hpp"
#include "ai/guard_verdicts.hpp"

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
    if (!trimmed.empty()) out.push_back({trimmed, guard_lower(trimmed)});
  }
  return out;
}

// The patterns' `\s` knows only ASCII white space, so a segment that holds
// other white space is also tried with plain spaces in its place.
struct Segment {
  std::string text;
  std::optional<std::string> plain;

  bool matches(const re2::RE2& pattern) const {
    return guard_search(pattern, text) || (plain && guard_search(pattern, *plain));
  }
  bool contains(std::string_view needle) const {
    return text.find(needle) != std::string::npos || (plain && plain->find(needle) != std::string::npos);
  }
};

std::optional<GuardVerdict> segment_verdict(const Segment& seg, const std::vector<CustomRule>& custom) {
  const GuardRuleTable& rules = guard_rules();
  for (const auto& r : rules.hard_floor)
    if (seg.matches(*r.pattern)) return guard_hard_floor(r.reason);
  if (auto v = guard_recursive_removal(seg.text)) return v;
  for (const auto& r : custom)
    if (seg.contains(r.lowered))
      return guard_verdict(RiskLevel::Danger, "danger", "命中自定义危险规则「" + std::string(r.text) + "」");
  for (const auto& r : rules.danger)
    if (seg.matches(*r.pattern)) return guard_verdict(RiskLevel::Danger, r.category, r.reason);
  for (const auto& r : rules.confirm)
    if (seg.matches(*r.pattern)) return guard_verdict(RiskLevel::Confirm, r.category, r.reason);
  return std::nullopt;
}

}  // namespace

GuardVerdict guard_classify_command(std::string_view command, std::span<const std::string> danger_rules) {
  std::string normalized = guard_normalize_command(command);
  if (normalized.empty()) return guard_safe();

  Segment whole{guard_lower(normalized), std::nullopt};
  whole.plain = guard_plain_spaces(whole.text);
  if (whole.matches(guard_pipe_to_shell()))
    return guard_verdict(RiskLevel::Confirm, "shell_pipe", "下载脚本直接执行");

  std::vector<CustomRule> custom = custom_rules(danger_rules);
  for (const auto& raw : guard_segments(normalized)) {
    Segment seg{guard_prepare_segment(raw), std::nullopt};
    if (seg.text.empty()) continue;
    seg.plain = guard_plain_spaces(seg.text);
    if (auto v = segment_verdict(seg, custom)) return *std::move(v);
  }

  // Read before normalising: an assignment in front of the program matters.
  if (guard_read_only(guard_trim(command))) return guard_safe();
  return guard_verdict(RiskLevel::Confirm, "unknown", "未在只读白名单中，默认需要确认");
}

}  // namespace pelorix::ai

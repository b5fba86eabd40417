// Classifying one shell command line: a download piped into a shell first,
// then the rules on every segment (hard floor, the user's own danger rules,
// danger, confirm; the first hit wins), then the read-only test of the whole
// line. Anything left needs confirmation.
#include <algorithm>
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

// The first hit in the order hard floor, the user's rules, danger, confirm.
std::optional<GuardVerdict> segment_verdict(const Segment& seg, const std::vector<CustomRule>& custom) {
  const GuardRuleTable& rules = guard_rules();
  const int danger_start = static_cast<int>(rules.hard_floor.size());
  const int confirm_start = danger_start + static_cast<int>(rules.danger.size());
  std::vector<int> hits = seg.hits(rules);
  auto first_from = [&](int start) {
    auto it = std::lower_bound(hits.begin(), hits.end(), start);
    return it == hits.end() ? -1 : *it;
  };
  if (int h = first_from(0); h >= 0 && h < danger_start) return guard_hard_floor(rules.hard_floor[h].reason);
  if (auto v = guard_recursive_removal(seg.text)) return v;
  for (const auto& r : custom)
    if (seg.contains(r.lowered))
      return guard_verdict(RiskLevel::Danger, "danger", "命中自定义危险规则「" + std::string(r.text) + "」");
  if (int h = first_from(danger_start); h >= 0 && h < confirm_start) {
    const GuardRule& r = rules.danger[h - danger_start];
    return guard_verdict(RiskLevel::Danger, r.category, r.reason);
  }
  if (int h = first_from(confirm_start); h >= 0) {
    const GuardRule& r = rules.confirm[h - confirm_start];
    return guard_verdict(RiskLevel::Confirm, r.category, r.reason);
  }
  return std::nullopt;
}

}  // namespace

GuardVerdict guard_classify_command(std::string_view command, std::span<const std::string> danger_rules) {
  std::string normalized = guard_normalize_command(command);
  if (normalized.empty()) return guard_safe();

  std::string whole = guard_lower(normalized);
  std::optional<std::string> whole_plain = guard_plain_spaces(whole);
  if (guard_search(guard_pipe_to_shell(), whole) || (whole_plain && guard_search(guard_pipe_to_shell(), *whole_plain)))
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

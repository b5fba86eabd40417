// The decision for one verdict under the user's permission mode.
#include "ai/guard/guard.hpp"

namespace pelorix::ai {
namespace {

GuardAction action_for(records::PermissionMode mode, RiskLevel level) {
  using records::PermissionMode;
  if (level == RiskLevel::Safe) return GuardAction::Run;
  // Tested before the Silent rule, so no mode lets a hard floor through; ReadOnly refuses whatever
  // is not Safe.
  if (level == RiskLevel::HardFloor || mode == PermissionMode::ReadOnly) return GuardAction::Refuse;
  // Silent waives the question for Confirm alone; Danger still falls through to Ask.
  if (mode == PermissionMode::Silent && level == RiskLevel::Confirm) return GuardAction::Run;
  return GuardAction::Ask;
}

}  // namespace

GuardDecision guard_decide_verdict(records::PermissionMode mode, GuardVerdict v) {
  GuardAction action = action_for(mode, v.level);
  // Moves the reason out of `v`; the category and level read below are untouched.
  std::string message = std::move(v.reason);
  if (action == GuardAction::Refuse)
    message += v.level == RiskLevel::HardFloor ? "（硬底线，任何档位都不执行）" : "（当前是「只读」档，需先切换档位）";
  return {std::move(message), v.category, action, v.level};
}

}  // namespace pelorix::ai

// Verdicts more than one classifier gives.
#pragma once

#include "ai/guard.hpp"

namespace pelorix::ai {

inline GuardVerdict guard_safe() { return {"只读白名单命令", std::nullopt, RiskLevel::Safe}; }

// The reason is copied into the verdict, so the caller's text need not outlive the call.
inline GuardVerdict guard_verdict(RiskLevel level, std::string_view category, std::string_view reason) {
  return {std::string(reason), category, level};
}

// No category is set, unlike in guard_verdict.
inline GuardVerdict guard_hard_floor(std::string_view reason) {
  return {std::string(reason), std::nullopt, RiskLevel::HardFloor};
}

}  // namespace pelorix::ai

// Verdicts more than one classifier gives.
#pragma once

#include "ai/guard/guard.hpp"

namespace pelorix::ai {

inline GuardVerdict guard_safe() { return {"只读白名单命令", std::nullopt, RiskLevel::Safe}; }

inline GuardVerdict guard_verdict(RiskLevel level, std::string_view category, std::string_view reason) {
  return {std::string(reason), category, level};
}

// What no rule and no read-only form accounts for.
inline GuardVerdict guard_unknown() {
  return {"未在只读白名单中，默认需要确认", std::string_view("unknown"), RiskLevel::Confirm};
}

inline GuardVerdict guard_hard_floor(std::string_view reason) {
  return {std::string(reason), std::nullopt, RiskLevel::HardFloor};
}

}  // namespace pelorix::ai

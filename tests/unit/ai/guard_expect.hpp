// Table rows for the risk guard's tests: an input and the verdict it must
// get.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"

namespace pelorix::ai::test {

inline constexpr const char* kSafe = "只读白名单命令";
inline constexpr const char* kUnknown = "未在只读白名单中，默认需要确认";

struct Expected {
  RiskLevel level;
  const char* category;  // nullptr: none
  const char* reason;
};

inline Expected safe() { return {RiskLevel::Safe, nullptr, kSafe}; }
inline Expected unknown() { return {RiskLevel::Confirm, "unknown", kUnknown}; }
inline Expected hard(const char* reason) { return {RiskLevel::HardFloor, nullptr, reason}; }
inline Expected danger(const char* reason) { return {RiskLevel::Danger, "danger", reason}; }
inline Expected confirm(const char* category, const char* reason) { return {RiskLevel::Confirm, category, reason}; }

inline void expect_verdict(const GuardVerdict& got, const Expected& want) {
  EXPECT_EQ(static_cast<int>(got.level), static_cast<int>(want.level));
  EXPECT_EQ(got.reason, want.reason);
  EXPECT_EQ(got.category, want.category ? std::optional<std::string_view>(want.category) : std::nullopt);
}

// Every command of the list, classified alone with no danger rules, gets `want`.
inline void expect_all(const std::vector<const char*>& commands, const Expected& want) {
  for (const char* c : commands) {
    SCOPED_TRACE(c);
    expect_verdict(guard_classify_command(c, {}), want);
  }
}

}  // namespace pelorix::ai::test

// Table rows for the risk guard's tests: an input and the verdict it must
// get.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"

namespace pelorix::ai::test {

inline constexpr const char* kSafe = "只读白名单命令";
inline constexpr const char* kUnknown = "未在只读白名单中，默认需要确认";
// The hard floor's reasons for what the line leaves to values unknown when
// it is read.
inline constexpr const char* kUnknownProgram = "命令名在执行时才确定（含展开、替换或未知变量），无法判断将运行的程序";
inline constexpr const char* kUnknownTarget =
    "高危命令的目标或参数在执行时才确定（含展开、替换、未知变量或未知工作目录），无法判断";
inline constexpr const char* kUnknownInput =
    "递归删除的目标来自输入（xargs、find -exec、-delete），起点为根、系统目录或未知";
inline constexpr const char* kUnknownShellText = "把命令行自己生成的文本交给 shell 执行，无法判断将执行的内容";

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

// A command line and the verdict it must get.
struct Row {
  const char* command;
  Expected want;
};

// Every row's command, classified with the danger `rules` in `where`, gets
// its verdict; one at the hard floor is refused in silent mode too.
inline void check_rows(const std::vector<Row>& rows, std::span<const std::string> rules = {},
                       const GuardContext& where = {}) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    const GuardVerdict got = guard_classify_command(r.command, rules, where);
    expect_verdict(got, r.want);
    if (r.want.level == RiskLevel::HardFloor) {
      EXPECT_EQ(guard_decide_verdict(records::PermissionMode::Silent, got).decision, GuardAction::Refuse);
    }
  }
}

// Every command of the list, classified alone with no danger rules, gets `want`.
inline void expect_all(const std::vector<const char*>& commands, const Expected& want) {
  for (const char* c : commands) {
    SCOPED_TRACE(c);
    expect_verdict(guard_classify_command(c, {}), want);
  }
}

}  // namespace pelorix::ai::test

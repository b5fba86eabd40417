// The agent's permission settings as the user saves them: the mode and the
// user's own danger patterns, kept in the setting `ai.permission`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::ai {

inline constexpr std::string_view kPermissionSetting = "ai.permission";

// The rules trimmed, blanks dropped, and a rule dropped when an earlier one
// equals it ignoring ASCII letter case; the first keeps its own case.
std::vector<std::string> normalize_danger_rules(const std::vector<std::string>& rules);

}  // namespace pelorix::ai

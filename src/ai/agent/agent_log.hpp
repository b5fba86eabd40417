// The log target of the assistant's jobs (chat runs and takeovers), one
// name so that a log filter finds both.
#pragma once

#include <string_view>

namespace pelorix::ai {

inline constexpr std::string_view kAgentLogTarget = "pelorix_lib::commands::ai";

}  // namespace pelorix::ai

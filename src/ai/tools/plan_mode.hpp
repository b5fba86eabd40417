// Plan mode and the task list: in plan mode only read-only exploring, the
// task list and handing in the plan are allowed; the task list is the
// model's visible checklist of the job's steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/job_tool_state.hpp"
#include "ai/tools/tool_outcome.hpp"
#include "base/json.hpp"

namespace pelorix::ai {

// The refusal text for a tool whose row does not allow it in plan mode (and
// for any name without a row); none otherwise.
std::optional<std::string_view> plan_mode_check(std::string_view tool);

// Replaces the job's whole task list (up to 50 items) or refuses, storing nothing.
ToolOutcome todo_write_tool(JobToolState& state, const json& args);
// Stores the job's plan (trimmed, not blank); the loop then ends the job.
ToolOutcome exit_plan_mode_tool(JobToolState& state, const json& args);

}  // namespace pelorix::ai

// The tools the assistant is offered on every model call of an agent job:
// the one list of tool rows (tool_row.hpp), the definitions sent to the
// model from it, and the guard's view of a call by its tool's name. The
// same 21 tools for every job.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/provider/chat_types.hpp"
#include "ai/tools/tool_row.hpp"

namespace pelorix::ai {

// Server, container, database, inventory/question, then editing/task/plan
// tools, each group in its fixed order.
std::span<const ToolRow* const> tool_rows();

// The row of the exact (case-sensitive) name; none for any other name.
const ToolRow* tool_row(std::string_view name);

// parameters: {"type":"object","properties":{...}[,"required":[...]]}
ToolSpec tool_def_new(std::string_view name, std::string_view description, json parameters);

// The rows as the model is given them, in the rows' order.
std::vector<ToolSpec> tool_definitions();

// The verdict of a tool call with its arguments (null or any non-object
// counts as no arguments): its row's, or the guard's for a name no row
// declares (which needs confirmation unless the guard knows it). `where`
// is what the row's context gave; `typed` alone stands for a tab with
// that text typed and nothing else known of it.
GuardVerdict guard_classify_tool(std::string_view tool, const json& args, std::span<const std::string> danger_rules,
                                 const GuardContext& where);
GuardVerdict guard_classify_tool(std::string_view tool, const json& args, std::span<const std::string> danger_rules,
                                 std::string_view typed = {});

// Classifies the tool call and applies the permission mode
// (guard_decide_verdict).
GuardDecision guard_decide(records::PermissionMode mode, std::span<const std::string> danger_rules,
                           std::string_view tool, const json& args, const GuardContext& where);
GuardDecision guard_decide(records::PermissionMode mode, std::span<const std::string> danger_rules,
                           std::string_view tool, const json& args, std::string_view typed = {});

}  // namespace pelorix::ai

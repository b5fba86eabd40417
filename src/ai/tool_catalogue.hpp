// The tools the assistant is offered on every model call of an agent job:
// name, instructions and a JSON Schema of the arguments. The same 21 tools
// for every job; what a call does lives with each tool's executor.
#pragma once

#include <string_view>
#include <vector>

#include "ai/chat_types.hpp"

namespace pelorix::ai {

// parameters: {"type":"object","properties":{...}[,"required":[...]]}
ToolSpec tool_def_new(std::string_view name, std::string_view description, json parameters);

// Server, container, database, inventory/question, then editing/task/plan
// tools, each group in its fixed order.
std::vector<ToolSpec> tool_definitions();

}  // namespace pelorix::ai

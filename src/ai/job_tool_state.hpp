// What the tools of one agent job leave for its later calls and for the
// loop: the task list, the submitted plan and the paths read so far (the
// read-before-write gate rests on them). One record
// per running job in a process-wide map; the loop removes it when the job
// ends. Every access holds the map's lock for one operation only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai_records.hpp"

namespace pelorix::ai {

using records::TodoItem;

// Trims white space (Unicode too) and one leading "./"; nothing else.
std::string normalize_read_path(std::string_view path);

void read_set_record(const std::string& job_id, std::string_view path);
bool read_set_contains(const std::string& job_id, std::string_view path);

std::vector<TodoItem> job_tool_state_todos(const std::string& job_id);
void job_tool_state_set_todos(const std::string& job_id, std::vector<TodoItem> todos);
std::optional<std::string> job_tool_state_plan(const std::string& job_id);
void job_tool_state_set_plan(const std::string& job_id, std::string plan);

void job_tool_state_remove(const std::string& job_id);

}  // namespace pelorix::ai

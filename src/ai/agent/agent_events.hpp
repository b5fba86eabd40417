// The events of an agent job besides the streamed pieces: phase, tool calls
// and their results, confirmation requests, file changes, the task list,
// the plan, the end and errors. Every member is written, an absent one as
// null.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "records/ai_records.hpp"
#include "base/json.hpp"

namespace pelorix::ai::event {

json status(std::string_view phase, std::optional<std::string_view> detail, std::optional<std::uint32_t> turn);
json tool_call(std::string_view id, std::string_view name, const json& args, std::string_view display);
json tool_result(std::string_view id, bool ok, std::string_view summary, std::string_view text, bool truncated,
                 std::optional<std::int32_t> exit_code);
json confirm_required(std::string_view id, std::string_view tool, const json& args, std::string_view risk,
                      std::string_view rendered, std::string_view reason, json preview);
json screen(std::string_view tab_id, std::string_view text);
json file_change(std::string_view id, std::string_view path, std::string_view before, std::string_view after);
json todos(const std::vector<records::TodoItem>& items);
json plan_submitted(std::string_view plan);
json done(std::string_view answer, std::uint32_t turns, std::uint64_t tokens_in, std::uint64_t tokens_out);
json error(std::string_view message, bool retryable);

}  // namespace pelorix::ai::event

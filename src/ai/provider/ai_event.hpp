// AiEvent: the records an AI job streams to its browser channel, one JSON
// object each, tagged by `type` with the variant's fields beside it. Every
// field is written, an empty optional as null. Built as generic values, so
// members come out sorted by key.
#pragma once

#include <cstdint>
#include <string_view>

#include "ai/provider/chat_types.hpp"
#include "base/json.hpp"

namespace pelorix::ai::event {

json delta(std::string_view text);
json reasoning(std::string_view text);
// Progress of a tool call being streamed: its name so far and the byte
// length of its arguments so far.
json tool_args(std::string_view tool, std::uint64_t chars);
json usage(const Usage& usage);

}  // namespace pelorix::ai::event

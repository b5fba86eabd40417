// A chat job: one run of the agent loop on its own task, with a catch-all
// so that a failure or a bug inside the loop ends only that job, reported
// to its browser as one final error.
#pragma once

#include <string>
#include <string_view>

#include "ai/agent/agent_loop.hpp"

namespace pelorix::ai {

// The first non-blank line, its words joined by single spaces, cut to 24
// characters followed by "…".
std::string conversation_title_from_message(std::string_view message);

// A conversation's stored scope: {"scope": the four keys, null where absent}.
json conversation_scope_document(const records::AiScope& scope);

// Starts the job's task on `io` and returns at once.
void spawn_chat_job(asio::any_io_executor io, AgentRun run);

}  // namespace pelorix::ai

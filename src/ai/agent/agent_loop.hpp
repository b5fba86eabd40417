// The agent loop: the body of one chat job. It answers one user message in
// one conversation through up to 24 model turns, passing every tool call
// the model asks for through plan mode, the risk guard, the read-before-
// write gate and, when the guard asks for it, the user's confirmation, and
// reports everything on the job's channel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/agent/agent_context.hpp"
#include "ai/provider/ai_state.hpp"
#include "ai/provider/chat_types.hpp"
#include "ai/tools/job_registry.hpp"
#include "ai/tools/tool_env.hpp"
#include "base/hub_emitter.hpp"
#include "base/runtime.hpp"

namespace pelorix::ai {

inline constexpr std::uint32_t kMaxAgentTurns = 24;

struct AgentRun {
  ToolEnv env;  // its job is the job this run answers for
  std::shared_ptr<AiJobRegistry> jobs;
  std::shared_ptr<AiState> ai;
  std::shared_ptr<ReconCache> recon;
  Channel channel;
  std::string conversation_id;
  std::string message;
  std::optional<std::string> selection;
  std::vector<std::string> images;
  bool plan_mode = false;
};

// Runs the whole job. Returns once the job has ended and released itself;
// throws only when the provider client cannot be built, and then has
// neither released the job nor sent anything after the "thinking" status.
awaitable<void> run_agent_loop(AgentRun run);

// Replaces the content of every tool message but the newest four that is
// longer than the placeholder; gives how many it replaced.
std::size_t agent_compact_tool_results(std::vector<records::ChatMessage>& history);

}  // namespace pelorix::ai

// The terminal takeover: the assistant operates one open tab the way a
// person at the keyboard would (look at the screen, type, wait for output)
// to carry out one task, with the user's approval for risky input. A job of
// its own with its own prompt and four tools; it ends when the model says
// so, stops calling tools or runs out of steps, when the user types into
// the tab or exits the takeover, or when the job is cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ai/agent/takeover_registry.hpp"
#include "ai/provider/ai_state.hpp"
#include "ai/tools/job_registry.hpp"
#include "base/hub_emitter.hpp"
#include "base/runtime.hpp"
#include "store/pool.hpp"

namespace pelorix::ai {

struct TakeoverRun {
  std::string job_id;
  std::string tab_id;
  std::string instruction;
  Channel channel;
  std::uint32_t max_steps = 30;  // 0 is raised to 1
  bool allow_write = true;
  std::shared_ptr<AiJobRegistry> jobs;
  std::shared_ptr<TakeoverRegistry> takeovers;
  std::shared_ptr<session::SessionRegistry> sessions;
  std::shared_ptr<store::StorePool> store;
  std::shared_ptr<AiState> ai;
};

// "输入：{keys}", with " ⏎" when Enter follows.
std::string takeover_input_echo(std::string_view keys, bool enter);

// Starts the takeover's task on `io` and returns at once.
void spawn_takeover_job(asio::any_io_executor io, TakeoverRun run);

}  // namespace pelorix::ai

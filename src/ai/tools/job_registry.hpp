// AI jobs: one chat turn of the assistant or one terminal takeover, each
// running as its own task. The registry lets the browser's later commands
// (cancel, confirm) reach a running job; only the job itself removes its
// entry, when it has stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "ai/tools/job_tool_state.hpp"
#include "records/ai_records.hpp"
#include "base/runtime.hpp"
#include "base/async_event.hpp"
#include "base/async_handoff.hpp"

namespace pelorix::ai {

using records::ConfirmDecision;

struct AiJobContext {
  explicit AiJobContext(std::string job_id) : id(std::move(job_id)) {}

  const std::string id;
  const std::shared_ptr<AsyncEvent> cancel = std::make_shared<AsyncEvent>();
  // The hand-over of one confirmation between the browser's ai_confirm and
  // the waiting job. The job empties it before it announces a request, so a
  // decision that arrived while nobody was asking never answers a later one.
  AsyncHandoff<ConfirmDecision> decision;
  // The task list, the plan and the paths read, for the job's tool calls.
  JobToolState tool_state;

  // Guard categories the user approved for the rest of the job.
  bool approved(const std::string& category) const;
  void approve(const std::string& category);

 private:
  mutable std::mutex approvals_mu_;
  std::set<std::string> approvals_;
};

std::shared_ptr<AiJobContext> ai_job_context_new(std::string job_id);

class AiJobRegistry {
 public:
  // An entry with the same id is replaced.
  void insert(std::shared_ptr<AiJobContext> job);
  std::shared_ptr<AiJobContext> lookup(const std::string& job_id) const;
  // Removes the entry and fires its cancellation; an unknown id does nothing.
  void release(const std::string& job_id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<AiJobContext>> jobs_;
};

struct WaitCancelled {};
using WaitOutcome = std::variant<ConfirmDecision, WaitCancelled>;

// Waits for a decision or the job's cancellation, whichever comes first
// (cancellation wins when both are there; the cell is then left alone).
awaitable<WaitOutcome> ai_wait_decision(std::shared_ptr<AiJobContext> job);
// The same with another signal in the place of the job's cancellation.
awaitable<WaitOutcome> ai_wait_decision(std::shared_ptr<AiJobContext> job,
                                        std::shared_ptr<AsyncEvent> stop);

}  // namespace pelorix::ai

// AI job contexts and the registry (job_registry.hpp).
#include "ai/tools/job_registry.hpp"

#include "base/race.hpp"

namespace pelorix::ai {

// Keeps running jobs findable by id and lets a job wait for a decision or a stop signal. Lookups
// hand out shared pointers, so a context outlives its registry entry while someone still holds it.
// Releasing an entry raises the job's cancel event, which also ends a wait on that event.
// Approvals have their own mutex, separate from the registry's lock.
bool AiJobContext::approved(const std::string& category) const {
  std::lock_guard lock(approvals_mu_);
  return approvals_.contains(category);
}

void AiJobContext::approve(const std::string& category) {
  std::lock_guard lock(approvals_mu_);
  approvals_.insert(category);
}

std::shared_ptr<AiJobContext> ai_job_context_new(std::string job_id) {
  return std::make_shared<AiJobContext>(std::move(job_id));
}

void AiJobRegistry::insert(std::shared_ptr<AiJobContext> job) {
  std::shared_ptr<AiJobContext> replaced;
  {
    std::unique_lock lock(mu_);
    auto& slot = jobs_[job->id];
    replaced = std::exchange(slot, std::move(job));
  }
  // Dropped outside the lock; a replaced job is never reached again.
}

std::shared_ptr<AiJobContext> AiJobRegistry::lookup(const std::string& job_id) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

void AiJobRegistry::release(const std::string& job_id) {
  std::shared_ptr<AiJobContext> job;
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    // Taken out before the erase, so the context survives it and raise() runs without mu_ held.
    job = std::move(it->second);
    jobs_.erase(it);
  }
  job->cancel->raise();
}

awaitable<WaitOutcome> ai_wait_decision(std::shared_ptr<AiJobContext> job) {
  // Copied first: inside the call, std::move(job) could empty the pointer before job->cancel is
  // read.
  auto stop = job->cancel;
  co_return co_await ai_wait_decision(std::move(job), std::move(stop));
}

awaitable<WaitOutcome> ai_wait_decision(std::shared_ptr<AiJobContext> job,
                                        std::shared_ptr<AsyncEvent> stop) {
  if (stop->raised()) co_return WaitCancelled{};
  auto cancelled = stop->wait();
  auto decided = job->decision.take();  // `job` keeps the hand-over alive while it waits
  auto first = co_await race(std::move(cancelled), std::move(decided));
  // Index 0 is the stop signal because it is the first argument of race.
  if (first.index() == 0) co_return WaitCancelled{};
  co_return std::get<1>(first);
}

}  // namespace pelorix::ai

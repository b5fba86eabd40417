// AI job contexts, the decision hand-over and the registry (job_registry.hpp).
#include "ai/job_registry.hpp"

#include "server/race.hpp"

namespace pelorix::ai {

// The value and a fresh signal go in under one lock, so a waiter that got the old signal from
// take_or_watch is certain to be woken by this store. Storing nullopt clears an untaken decision
// and wakes waiters as well; they find nothing and wait on the new signal.
void DecisionCell::store(std::optional<ConfirmDecision> value) {
  std::shared_ptr<terminal::StopSignal> changed;
  {
    std::lock_guard lock(mu_);
    value_ = value;
    changed = std::exchange(changed_, std::make_shared<terminal::StopSignal>());
  }
  // Raised after the lock is released, because a woken waiter goes straight back to take_or_watch,
  // which needs mu_.
  changed->raise();
}

// Value and signal are looked at under one lock; otherwise a store falling between the two looks
// could go unnoticed. Taking empties the cell, so one stored decision answers one wait.
std::variant<ConfirmDecision, std::shared_ptr<terminal::StopSignal>> DecisionCell::take_or_watch() {
  std::lock_guard lock(mu_);
  if (value_) {
    ConfirmDecision d = *value_;
    value_.reset();
    return d;
  }
  return changed_;
}

std::optional<ConfirmDecision> DecisionCell::peek() const {
  std::lock_guard lock(mu_);
  return value_;
}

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
    // The slot is found before `job` is moved from, since its id is the key.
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
    // Moved out before the erase, so the context stays alive and its cancel signal can be raised
    // without holding the registry lock.
    job = std::move(it->second);
    jobs_.erase(it);
  }
  job->cancel->raise();
}

namespace {

awaitable<ConfirmDecision> next_decision(std::shared_ptr<AiJobContext> job) {
  for (;;) {
    auto got = job->decision.take_or_watch();
    if (auto* d = std::get_if<ConfirmDecision>(&got)) co_return *d;
    // A wake-up is only a hint: the store may have been a nullopt, or another waiter may have
    // taken the value, so the loop looks again.
    auto changed = std::get<std::shared_ptr<terminal::StopSignal>>(std::move(got));
    co_await changed->wait();
  }
}

}  // namespace

awaitable<WaitOutcome> ai_wait_decision(std::shared_ptr<AiJobContext> job) {
  auto stop = job->cancel;
  auto wait = ai_wait_decision(std::move(job), std::move(stop));
  co_return co_await std::move(wait);
}

awaitable<WaitOutcome> ai_wait_decision(std::shared_ptr<AiJobContext> job,
                                        std::shared_ptr<terminal::StopSignal> stop) {
  // A job already cancelled ends here even if a decision is waiting, and that decision stays in
  // the cell.
  if (stop->raised()) co_return WaitCancelled{};
  auto cancelled = stop->wait();
  auto decided = next_decision(job);
  auto racing = race(std::move(cancelled), std::move(decided));  // named first (see runtime.hpp)
  auto first = co_await std::move(racing);
  // Index 0 is the stop signal because it was passed to race first; swapping the arguments would
  // swap these meanings.
  if (first.index() == 0) co_return WaitCancelled{};
  co_return std::get<1>(first);
}

}  // namespace pelorix::ai

// Steering a running AI job from the browser: cancel it, or answer the
// confirmation it waits for. Both reach chat and takeover jobs alike.
#include "ai/tools/job_registry.hpp"
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/ai_records.hpp"

namespace pelorix::commands {
namespace {

std::shared_ptr<ai::AiJobContext> find_job(const CallRecord& call, const std::string& job_id) {
  auto job = app_state(call).ai_jobs ? app_state(call).ai_jobs->lookup(job_id) : nullptr;
  if (!job) throw AppError(ErrorKind::NotFound, "AI 任务 " + job_id);
  return job;
}

}  // namespace

// The entry stays until the job has stopped and released itself; the deny
// wakes a job that waits for a confirmation.
awaitable<json> ai_cancel(const CallRecord& call, std::string job_id) {
  auto job = find_job(call, job_id);
  job->cancel->raise();
  job->decision.store(records::ConfirmDecision::Deny);
  co_return nullptr;
}

awaitable<json> ai_confirm(const CallRecord& call, std::string job_id, records::ConfirmDecision decision) {
  find_job(call, job_id)->decision.store(decision);
  co_return nullptr;
}

std::vector<CommandFn> ai_jobs_commands() {
  using records::bind;
  return {
      bind<ai_cancel, "jobId">("ai_cancel", "null"),
      bind<ai_confirm, "jobId", "decision">("ai_confirm", "null"),
  };
}

}  // namespace pelorix::commands

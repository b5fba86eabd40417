// The assistant's terminal takeover: run by the assistant, or entered and
// left by hand. The registry, its banners and the takeover loop live in the
// ai area; these commands only reach them.
#include "ai/agent/takeover_registry.hpp"
#include "ai/agent/takeover_run.hpp"
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/ai_records.hpp"
#include "store/ids.hpp"

namespace pelorix::commands {
namespace {

ai::TakeoverRegistry& takeovers_of(const CallRecord& call) {
  if (!app_state(call).takeovers || !app_state(call).sessions) throw_internal("接管登记未就绪");
  return *app_state(call).takeovers;
}

}  // namespace

// Nobody but the registry keeps the token: the takeover lasts until the
// user types into the tab or leaves it with ai_takeover_exit.
awaitable<json> ai_takeover_enter(const CallRecord& call, records::TakeoverEnterArgs args) {
  (void)ai::takeover_begin(takeovers_of(call), *app_state(call).sessions, args.tab_id);
  co_return nullptr;
}

// Writes the end banner even when the tab had no takeover; never fails.
awaitable<json> ai_takeover_exit(const CallRecord& call, std::string tab_id, std::optional<std::string> reason) {
  auto& reg = takeovers_of(call);
  if (auto token = reg.remove(tab_id)) token->raise();
  const std::string why = reason ? *reason : std::string(ai::kReasonUserExit);
  ai::takeover_announce(*app_state(call).sessions, tab_id, ai::takeover_end_banner(why));
  co_return nullptr;
}

// Answers with the job id at once; the tab is looked up by the job.
awaitable<json> ai_takeover_run(const CallRecord& call, std::string tab_id, std::string instruction,
                                std::optional<bool> allow_write, std::optional<std::uint32_t> max_steps,
                                Channel channel) {
  auto& state = app_state(call);
  (void)takeovers_of(call);
  ai::TakeoverRun run{store::store_new_id(),
                      std::move(tab_id),
                      std::move(instruction),
                      std::move(channel),
                      max_steps.value_or(30),
                      allow_write.value_or(true),
                      state.ai_jobs,
                      state.takeovers,
                      state.sessions,
                      state.store,
                      state.ai};
  const std::string job_id = run.job_id;
  ai::spawn_takeover_job(call.app.io, std::move(run));
  co_return job_id;
}

std::vector<CommandFn> takeover_commands() {
  using records::bind;
  return {
      bind<ai_takeover_enter, "args">("ai_takeover_enter", "null"),
      bind<ai_takeover_run, "tabId", "instruction", "allowWrite", "maxSteps", "channel">("ai_takeover_run", "text"),
      bind<ai_takeover_exit, "tabId", "reason">("ai_takeover_exit", "null"),
  };
}

}  // namespace pelorix::commands

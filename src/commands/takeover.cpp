// The assistant's terminal takeover, entered and left by hand: the registry
// and its banners live in the ai area; these commands only reach them.
#include "ai/takeover_registry.hpp"
#include "commands/app_state.hpp"
#include "commands/bodies.hpp"

namespace pelorix::commands {
namespace {

ai::TakeoverRegistry& takeovers_of(const CallRecord& call) {
  if (!call.state.takeovers || !call.state.sessions) throw_internal("接管登记未就绪");
  return *call.state.takeovers;
}

}  // namespace

// Nobody but the registry keeps the token: the takeover lasts until the
// user types into the tab or leaves it with ai_takeover_exit.
awaitable<json> ai_takeover_enter(const CallRecord& call, records::TakeoverEnterArgs args) {
  (void)ai::takeover_begin(takeovers_of(call), *call.state.sessions, args.tab_id);
  co_return nullptr;
}

// Writes the end banner even when the tab had no takeover; never fails.
awaitable<json> ai_takeover_exit(const CallRecord& call, std::string tab_id, std::optional<std::string> reason) {
  auto& reg = takeovers_of(call);
  if (auto token = reg.remove(tab_id)) token->raise();
  const std::string why = reason ? *reason : std::string(ai::kReasonUserExit);
  ai::takeover_announce(*call.state.sessions, tab_id, ai::takeover_end_banner(why));
  co_return nullptr;
}

}  // namespace pelorix::commands

// The session services of the application's state; see session_services.hpp.
#include "commands/session_services.hpp"

#include "commands/app_state.hpp"
#include "commands/known_host_lookup.hpp"
#include "base/error.hpp"
#include "session/link_watch.hpp"

namespace pelorix::commands {

session::SessionDeps session_deps_of(const AppState& state) {
  if (!state.sessions) throw_internal("会话表未就绪");
  const auto& pool = store_pool(state);
  return {state.sessions, {pool, state.vault}, store_known_hosts(pool)};
}

session::SessionServices session_services_of(AppState& state) {
  std::weak_ptr<AppState> weak = state.weak_from_this();
  auto link_watch = [weak](const std::string& tab_id) {
    auto held = weak.lock();
    if (!held) return;
    try {
      session::session_spawn_link_watch(session_services_of(*held), tab_id);
    } catch (const AppError&) {
      // A state without its store has no session to watch.
    }
  };
  return {state.app, session_deps_of(state), std::move(link_watch)};
}

}  // namespace pelorix::commands

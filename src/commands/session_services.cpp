// The session services of the application's state; see session_services.hpp.
#include "commands/session_services.hpp"

#include "commands/app_state.hpp"
#include "commands/known_host_lookup.hpp"
#include "base/error.hpp"

namespace pelorix::commands {

// Gathers the session table, store pool and vault from the application state into one services
// object, then hands out references to it. Starting must come first, and an unset pointer becomes
// an internal error, never a dereference.
void session_services_start(AppState& state) {
  if (!state.sessions) throw_internal("会话表未就绪");
  const auto& pool = store_pool(state);
  session::SessionDeps deps{state.sessions, {pool, state.vault}, store_known_hosts(pool)};
  state.session_services = session::session_services_make(state.app, std::move(deps));
}

// The reference points into the state, so it holds only until the services there are replaced.
const session::SessionServices& session_services_of(const AppState& state) {
  if (!state.session_services) throw_internal("会话表未就绪");
  return *state.session_services;
}

}  // namespace pelorix::commands

// The session library's view of the application's state, for the session,
// terminal and container commands: the services that opening a session and
// the tasks that outlive a request (pumps, link watches, reconnections)
// work with, built once at start-up.
#pragma once

#include "session/services.hpp"

namespace pelorix {

struct AppState;

namespace commands {

// Builds the state's session services from its registry, store and vault;
// start-up calls it once they are set. Internal when one of them is unset.
void session_services_start(AppState& state);

// The services built at start-up; Internal "会话表未就绪" before.
const session::SessionServices& session_services_of(const AppState& state);

}  // namespace commands
}  // namespace pelorix

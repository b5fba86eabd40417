// The session library's view of the application's state, for the session
// and terminal commands: what opening a session reads, and what the tasks
// that outlive a request (pumps, link watches, reconnections) work with.
#pragma once

#include "session/open_session.hpp"
#include "session/services.hpp"

namespace pelorix {

struct AppState;

namespace commands {

// Internal when start-up left the registry or the store unset.
session::SessionDeps session_deps_of(const AppState& state);

// The services with a link watch that holds the state only weakly: a tab's
// sink keeps nothing of the application alive, and a watch after the state
// is gone does nothing.
session::SessionServices session_services_of(AppState& state);

}  // namespace commands
}  // namespace pelorix

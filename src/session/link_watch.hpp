// The link watch: a short task after every tab shell that ended. It tells a
// lost link apart from a shell that simply exited or a tab that was closed;
// for a lost link it moves the session from connected to disconnected and
// starts the reconnection flow.
#pragma once

#include <string>

#include "session/services.hpp"

namespace pelorix::session {

// Runs the link watch of `tab_id` as a detached task and returns at once.
// Never throws.
void session_spawn_link_watch(const SessionServices& services, const std::string& tab_id);

// The watch itself: emits the tab's control event (its pump has marked it
// exited), then, when the tab was not closed, its session is of a
// reconnectable kind, connected, and its transport no longer alive, stores
// disconnected (a compare-and-set, so of several tabs' watches only one
// goes on), logs, emits the status and starts the reconnection. A tab or
// session that is gone ends it quietly.
void session_link_watch(const SessionServices& services, const std::string& tab_id);

}  // namespace pelorix::session

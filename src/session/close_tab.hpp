// Closing tabs: the one way a tab ends for everybody, whoever asks for it (a
// tab's close, a local session's disconnect, a log tab nobody came back to,
// the stop).
#pragma once

#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "session/registry.hpp"

namespace pelorix {
class EventEmitter;
}

namespace pelorix::session {

// Ends a tab for everybody: stops its pump, ends its shell (a local child is
// killed, an SSH channel gets EOF and is closed so the remote shell does not
// linger until disconnect), drops its clients, emits its control event and
// takes it out of the registry. Never throws.
void session_close_tab(SessionRegistry& reg, EventEmitter* emitter, const std::shared_ptr<terminal::TerminalTab>& tab);

// Closes every tab of the session, in the order they were opened. Never
// throws.
void session_close_tabs(SessionRegistry& reg, EventEmitter* emitter, const std::string& session_id);

// Ends the session for good: closes its tabs, disconnects its link (an
// off-line session has none) and takes it out of the registry, marked
// disconnected for whoever still holds it. Never throws.
awaitable<void> session_remove(SessionRegistry& reg, EventEmitter* emitter, Session& s);

// Closes each tab whose shell has a write under way, so the requests waiting
// on it end with an error. For the stop: a shell that never reads its input
// would keep such a request, and so the stop, waiting for ever. Never
// throws.
void session_close_tabs_with_stuck_input(SessionRegistry& reg, EventEmitter* emitter);

}  // namespace pelorix::session

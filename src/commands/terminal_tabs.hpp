// What the terminal family shares with the rest of the commands and with
// start-up: closing a tab for everybody (tab close, a local session's
// disconnect, the stop) and the hub's channel-closed wiring.
#pragma once

#include <memory>

#include "session/registry.hpp"

namespace pelorix {

class Hub;
class EventEmitter;
struct AppState;

namespace commands {
// Ends a tab for everybody: stops its pump, ends its shell (a local child is
// killed, an SSH channel gets EOF and is closed so the remote shell does not
// linger until disconnect), drops its clients, emits its control event and
// takes it out of the registry. Never throws.
void close_tab_for_all(session::SessionRegistry& reg, EventEmitter* emitter,
                       const std::shared_ptr<terminal::TerminalTab>& tab);

// Closes for everybody each tab whose shell has a write under way, so the
// requests waiting on it end with an error. For the stop: a shell that
// never reads its input would keep such a request, and so the stop,
// waiting for ever. Never throws.
void close_tabs_with_stuck_input(session::SessionRegistry& reg, EventEmitter* emitter);
}  // namespace commands

// Installs the hub's channel-closed hook: the closed channel leaves every tab
// it was attached to (control is released when its client has no channel
// left there) and each such tab's control event is emitted.
void install_channel_closed_hook(Hub& hub, std::shared_ptr<AppState> state);

}  // namespace pelorix

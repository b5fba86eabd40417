// What the terminal family shares with start-up: the hub's channel-closed
// wiring. Closing tabs is the session area's (session/close_tab.hpp).
#pragma once

#include <memory>

#include "session/registry.hpp"

namespace pelorix {

class Hub;
struct AppState;

// Installs the hub's channel-closed hook: the closed channel leaves every tab
// it was attached to (control is released when its client has no channel
// left there) and each such tab's control event is emitted.
void install_channel_closed_hook(Hub& hub, std::shared_ptr<AppState> state);

}  // namespace pelorix

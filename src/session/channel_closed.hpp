// A browser's channel socket ended: what that means for the tabs it viewed.
#pragma once

#include <memory>
#include <string>

#include "base/command.hpp"
#include "session/registry.hpp"

namespace pelorix::session {

// The channel leaves every tab it was attached to (control is released when
// its client has no channel left there) and each such tab's control event is
// emitted. A tab marked to close when unattended that has no viewer left is
// closed once nobody came back to it within a grace time. Runs outside the
// hub's lock; every step is one short lock. Never throws.
void session_channel_closed(const std::shared_ptr<SessionRegistry>& reg, const AppHandle& app,
                            const std::string& channel_id);

}  // namespace pelorix::session

// A session off line: disconnected by its user, lost and waiting for its
// next reconnection attempt, or given up. It stays listed with its tabs,
// their history, screens and clients, but holds nothing that costs the
// server: its link (and with it the connection's thread, socket, library
// session, SFTP session and channels) is released. A reconnection builds a
// new link (reconnect.hpp) and new shells for the same tabs, so a tab's
// recording goes on across it: it ends with its tab or its stop.
#pragma once

#include <memory>

#include "base/runtime.hpp"
#include "session/session.hpp"

namespace pelorix::session {

// Puts the session's link out of use as said above and hands it back; the
// caller disconnects it (a link that is still up gets its goodbye) and
// lets go of it; null for a session that had none. The status is the
// caller's to store.
std::shared_ptr<Transport> session_release_link(Session& s);

// session_release_link, then the released link's disconnect, awaited.
awaitable<void> session_go_offline(Session& s);

// The disconnect of a released link, for a task of its own.
awaitable<void> session_disconnect_link(std::shared_ptr<Transport> link);

}  // namespace pelorix::session

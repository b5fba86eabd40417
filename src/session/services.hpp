// SessionServices: what the session work that outlives a request reaches
// (a tab's pump, the link watch, the reconnection flow): the events and the
// I/O runtime, the registry, the store and vault for an asset's settings and
// credential, the known hosts. A plain bundle of shared handles, copied into
// each task while it runs.
#pragma once

#include <functional>
#include <string>

#include "base/command.hpp"
#include "session/open_session.hpp"

namespace pelorix::session {

struct SessionServices {
  AppHandle app;
  SessionDeps deps;
  // Starts the link watch of a tab whose shell ended, as a detached task;
  // every tab's event sink calls it. The application provides it, so a
  // sink holds no part of the application's state while its shell runs.
  std::function<void(const std::string& tab_id)> link_watch;
};

}  // namespace pelorix::session

// SessionServices: what the session work that outlives a request reaches
// (a tab's pump, the link watch, the reconnection flow): the events and the
// I/O runtime, the registry, the store and vault for an asset's settings and
// credential, the known hosts. Built once at start-up (session_services_make)
// and copied into each task while it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/command.hpp"
#include "session/open_session.hpp"

namespace pelorix::session {

struct SessionServices {
  AppHandle app;
  SessionDeps deps;
  // Starts the link watch of a tab whose shell ended, as a detached task;
  // every tab's event sink calls it.
  std::function<void(const std::string& tab_id)> link_watch;
};

// The services of a running server, with the session area's own link watch.
// The watch holds the services only weakly: a tab's sink keeps nothing of
// them alive while its shell runs, and a watch after they are gone does
// nothing.
std::shared_ptr<const SessionServices> session_services_make(AppHandle app, SessionDeps deps);

}  // namespace pelorix::session

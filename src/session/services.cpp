// The session services of a running server; see services.hpp.
#include "session/services.hpp"

#include "session/link_watch.hpp"

namespace pelorix::session {

std::shared_ptr<const SessionServices> session_services_make(AppHandle app, SessionDeps deps) {
  auto services = std::make_shared<SessionServices>(SessionServices{std::move(app), std::move(deps), nullptr});
  std::weak_ptr<const SessionServices> weak = services;
  services->link_watch = [weak](const std::string& tab_id) {
    if (auto held = weak.lock()) session_spawn_link_watch(*held, tab_id);
  };
  return services;
}

}  // namespace pelorix::session

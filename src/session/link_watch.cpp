// The link watch; see link_watch.hpp.
#include "session/link_watch.hpp"

#include <boost/asio/post.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "session/offline.hpp"
#include "session/reconnect.hpp"
#include "session/tab_pump.hpp"
#include "terminal/tab_clients.hpp"

namespace pelorix::session {

void session_spawn_link_watch(const SessionServices& services, const std::string& tab_id) {
  try {
    asio::post(session_task_strand(services.app), [services, tab_id] { session_link_watch(services, tab_id); });
  } catch (const AppError&) {
    // No runtime yet: nothing can have a link to watch.
  }
}

void session_link_watch(const SessionServices& services, const std::string& tab_id) {
  const auto& reg = *services.deps.registry;
  auto tab = reg.tabs.get(tab_id);
  if (!tab) return;
  // The pump marked the tab exited under its input lock; marking it again
  // here could mark a shell a reconnection has just reopened.
  terminal::emit_terminal_control(services.app.emitter.get(), **tab);

  std::shared_ptr<Session> s;
  try {
    s = session_of_tab(reg, tab_id);
  } catch (const AppError&) {
    return;
  }
  const bool closed = (*tab)->stop->raised();
  auto transport = session_transport(*s);
  const bool alive = transport && transport->is_alive();
  if (!session_kind_reconnectable(s->kind) || closed || alive) return;
  if (!s->compare_set_status(SessionStatus::Connected, SessionStatus::Disconnected)) return;

  log_warn("session", "底层连接已断开，进入自动重连", {{"session", s->id}, {"tab", tab_id}});
  // Until an attempt succeeds the dead link would keep its connection's
  // thread and socket.
  auto lost = session_release_link(*s);
  spawn_detached(session_task_strand(services.app), session_disconnect_link(std::move(lost)));
  emit_session_status(services.app, s->id, SessionStatus::Disconnected, std::nullopt);
  session_spawn_reconnect(services, s->id);
}

}  // namespace pelorix::session

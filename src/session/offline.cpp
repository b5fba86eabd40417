// Taking a session off line; see offline.hpp.
#include "session/offline.hpp"

#include "terminal/recording.hpp"

namespace pelorix::session {

std::shared_ptr<Transport> session_release_link(const SessionRegistry& reg, Session& s) {
  auto link = s.release_link();
  for (const auto& tab : reg.tabs.of_session(s.id)) terminal::terminal_record_end(*tab);
  return link;
}

awaitable<void> session_go_offline(const SessionRegistry& reg, Session& s) {
  auto link = session_release_link(reg, s);
  if (link) co_await link->disconnect();
}

awaitable<void> session_disconnect_link(std::shared_ptr<Transport> link) {
  if (link) co_await link->disconnect();
}

}  // namespace pelorix::session

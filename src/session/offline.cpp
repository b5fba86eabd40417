// Taking a session off line; see offline.hpp.
#include "session/offline.hpp"

namespace pelorix::session {

std::shared_ptr<Transport> session_release_link(Session& s) { return s.release_link(); }

awaitable<void> session_go_offline(Session& s) {
  auto link = session_release_link(s);
  if (link) co_await link->disconnect();
}

awaitable<void> session_disconnect_link(std::shared_ptr<Transport> link) {
  if (link) co_await link->disconnect();
}

}  // namespace pelorix::session

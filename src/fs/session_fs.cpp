/*
 * Goes from a session id through the registry to the session's transport and its file system.
 */
#include "fs/session_fs.hpp"

#include "base/error.hpp"

namespace pelorix::files {

void require_session_id(std::string_view session_id) {
  if (session_id.empty()) throw AppError(ErrorKind::BadParam, "缺少 sessionId");
}

std::shared_ptr<Transport> session_transport_of(const session::SessionRegistry& reg, const std::string& session_id) {
  auto s = session::session_get(reg, session_id);
  auto transport = session::session_transport(*s);
  // session_fs dereferences the result unchecked, so null must stop here.
  if (!transport) throw AppError(ErrorKind::Disconnected, "会话 " + s->id);
  return transport;
}

awaitable<std::shared_ptr<RemoteFs>> session_fs(const session::SessionRegistry& reg, const std::string& session_id) {
  // Held in the coroutine frame, so the transport outlives the suspension.
  auto transport = session_transport_of(reg, session_id);
  co_return co_await transport->fs();
}

}  // namespace pelorix::files

// How every file, transfer and archive command reaches a session's target:
// the session by id, its current transport (a reconnect that replaces it
// later does not touch a call that holds this one), and the transport's
// file system, asked for anew on every call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "session/registry.hpp"
#include "transport/remote_fs.hpp"
#include "transport/transport.hpp"

namespace pelorix::files {

// BadParam "缺少 sessionId" for an empty id. The transfers skip this check,
// so an empty id there is an unknown session like any other.
void require_session_id(std::string_view session_id);

// NotFound "会话 {}" for an unknown id.
std::shared_ptr<Transport> session_transport_of(const session::SessionRegistry& reg, const std::string& session_id);

// The transport's error when it cannot give one (over SSH, Sftp).
awaitable<std::shared_ptr<RemoteFs>> session_fs(const session::SessionRegistry& reg, const std::string& session_id);

}  // namespace pelorix::files

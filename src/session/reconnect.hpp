// Automatic reconnection: rebuilds a session's transport from its stored
// asset, waiting longer between attempts up to the asset's limit; on
// success swaps the new transport in, writes a notice into every tab and
// gives each login-shell tab a new shell of its current size. Started by
// the link watch and by the session_reconnect command.
//
// The attempt count is the session's and outlives a flow: it goes back to 0
// only on success, so once a session has used its attempts up every later
// flow fails at once; only a new session starts again from 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "session/services.hpp"

namespace pelorix::session {

// "\r\n", yellow, "[Pelorix] 已重新连接", colour reset, "\r\n".
inline constexpr std::string_view kReconnectedNotice = "\r\n\x1b[33m[Pelorix] 已重新连接\x1b[0m\r\n";
inline constexpr std::string_view kAttemptsUsedUp = "重连次数用尽";

// The wait before an attempt when `attempts_made` attempts have been
// counted: 1, 2, 4, 8, 16 s, then 30 s for every later one.
std::chrono::seconds session_reconnect_delay(std::uint32_t attempts_made);

// Starts the reconnection task of the session as a detached task and
// returns at once; Internal when the runtime is not set.
void session_spawn_reconnect(const SessionServices& services, const std::string& session_id);

// The flow. True: reconnected. False: declined (no such session, a kind
// that does not reconnect, no asset, a flow already running), attempts
// used up (status failed, "重连次数用尽"), or the session removed while the
// flow ran (a link it had just built is disconnected again). Throws when the asset row cannot
// be loaded (NotFound "资产 {}" or Db), leaving the status as it was.
awaitable<bool> reconnect_session(SessionServices services, std::string session_id);

}  // namespace pelorix::session

// Whether a TCP port is reachable from the server host: resolve, connect
// (each resolved address in turn), close at once without sending anything.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::session {

// ProbeResult: {open: true} when a connection was made, {open: false,
// error: "timeout"} when `timeout_ms` passed first (a limit too large for
// the clock means none), {open: false, error: <the resolution or connection
// error's text>} otherwise. Never fails.
awaitable<json> session_probe_tcp(std::string host, std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace pelorix::session

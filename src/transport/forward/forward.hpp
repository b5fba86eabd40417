// Starting a forward on a bound listener: the local kind carries every
// connection to one fixed target, the SOCKS kind lets each client name its
// own. Both open their channels on the session's current SSH transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/forward/forward_records.hpp"
#include "transport/forward/listener.hpp"
#include "transport/forward/relay.hpp"

namespace pelorix::forward {

// Where a local forward leads, as the SSH server is to reach it.
struct ForwardTarget {
  std::string host;  // sent unchanged, never resolved here
  std::uint16_t port = 0;
  SshTransportSource transport;
};

// Starts the listener's loop: each client gets a "direct-tcpip" channel to
// the target and a relay; a refused channel closes the client without a
// byte and logs WARN "direct-tcpip 打开失败".
std::shared_ptr<ForwardEntry> forward_spawn_local(ForwardInfo info, std::shared_ptr<ForwardListener> listener,
                                                  ForwardTarget target);

// Starts the listener's loop with a SOCKS5 server for each client; a
// client that ends early is logged at DEBUG "socks5 会话结束".
std::shared_ptr<ForwardEntry> forward_spawn_socks(ForwardInfo info, std::shared_ptr<ForwardListener> listener,
                                                  SshTransportSource transport);

// Stops the entry's listener (its port closes); its clients go on.
void forward_stop(const ForwardEntry& entry);

}  // namespace pelorix::forward

// ssh_connect: turns one asset's connection settings into a live,
// authenticated SshTransport. The stream, the key exchange and the host-key
// check run under the connect time limit; authentication follows without
// one of its own. A refused or unconfirmed host key becomes HostKeyPending,
// carrying the key so the user can confirm it.
#pragma once

#include <memory>
#include <string>

#include "transport/ssh/connect_params.hpp"
#include "transport/ssh/host_key.hpp"
#include "transport/ssh/ssh_transport.hpp"

namespace pelorix::ssh {

// Opens the connection `params` describe. Throws AppError: Timeout "连接
// {host}:{port} 超时" when the limit passes, HostKeyPending {host, port,
// key type, fingerprint} for a key that needs the user's confirmation, Ssh
// "认证失败：用户 {} 被拒绝" when the server rejects the user, and the
// stream's, proxy's, library's or authentication's own errors otherwise.
// `shown` remembers the keys shown in HostKeyPending (the process-wide
// memory unless a test brings its own).
awaitable<std::shared_ptr<SshTransport>> ssh_connect(SshConnectParams params, std::string session_id,
                                                     std::shared_ptr<KnownHostLookup> known_hosts,
                                                     ShownHostKeys& shown = ShownHostKeys::process());

}  // namespace pelorix::ssh

// Opening a session for a stored asset: join a live session of the same
// asset, or build the transport its kind calls for (SSH, the local shell;
// a Docker asset is reached over SSH), run its initial command, register
// it as connected and write the "connect" audit row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "session/connect_settings.hpp"
#include "session/registry.hpp"
#include "store/assets.hpp"
#include "transport/ssh/host_key.hpp"

namespace pelorix::session {

struct SessionDeps {
  std::shared_ptr<SessionRegistry> registry;
  CredentialSource creds;
  std::shared_ptr<ssh::KnownHostLookup> known_hosts;
};

// A new transport to `asset` of the way `kind` calls for (SSH for Ssh and
// Docker, the local shell, WinRM), with the asset's options and credential
// read now; the session id names the connection. Nothing is registered.
// Kinds without sessions: BadParam "资产类型 {} 不支持会话".
awaitable<std::shared_ptr<Transport>> session_build_transport(const SessionDeps& deps, const store::AssetRow& asset,
                                                              const store::AssetOptions& opts, AssetKind kind,
                                                              const std::string& session_id, bool accept_host_key);

// The registered session serving `asset`. A live session of the asset
// (connecting, connected, reconnecting) is returned as it is: nothing is
// read, no audit row is written and `accept_host_key` has no effect.
// Otherwise the transport is built (its errors, HostKeyPending included,
// come back unchanged and nothing is registered); once it exists the call
// cannot fail: a failing initial command and a failing audit insert are
// swallowed. Kinds without sessions, and a kind text that names none:
// BadParam "资产类型 {} 不支持会话" with the asset's text.
awaitable<std::shared_ptr<Session>> open_session_for_asset(const SessionDeps& deps, const store::AssetRow& asset,
                                                           bool accept_host_key);

}  // namespace pelorix::session

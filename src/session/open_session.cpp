// open_session_for_asset. The registry is locked only to look for a live
// session and to insert the new one, never across the connection, the
// credential reads or the initial command.
#include "session/open_session.hpp"

#include <chrono>

#include "base/error.hpp"
#include "store/audit.hpp"
#include "store/ids.hpp"
#include "session/winrm_link.hpp"
#include "transport/ssh/ssh_connect.hpp"

namespace pelorix::session {
namespace {

constexpr std::chrono::seconds kInitialCommandLimit{10};

// Runs the option "initialCommand" (a JSON string, empty included) once;
// every outcome is discarded.
awaitable<void> run_initial_command(Transport& t, const store::AssetOptions& opts) {
  auto it = opts.find("initialCommand");
  if (it == opts.end() || !it->second.is_string()) co_return;
  try {
    co_await t.exec(it->second.get<std::string>(), kInitialCommandLimit);
  } catch (...) {
  }
}

}  // namespace

awaitable<std::shared_ptr<Transport>> session_build_transport(const SessionDeps& deps, const store::AssetRow& asset,
                                                              const store::AssetOptions& opts, std::string_view kind,
                                                              const std::string& session_id, bool accept_host_key) {
  if (kind == "ssh" || kind == "docker") {
    auto params = co_await ssh_params_from_asset(deps.creds, asset, opts, accept_host_key);
    co_await session_read_key_file(params, deps.creds);
    auto t = co_await ssh::ssh_connect(std::move(params), session_id, deps.known_hosts);
    co_return std::shared_ptr<Transport>(std::move(t));
  }
  if (kind == "local") co_return local_transport_from_options(opts);
  if (kind == "winrm") {
    auto params = co_await winrm_params_from_asset(deps.creds, asset, opts);
    co_return session_build_winrm_transport(params);
  }
  throw AppError(ErrorKind::BadParam, "资产类型 " + std::string(kind) + " 不支持会话");
}

awaitable<std::shared_ptr<Session>> open_session_for_asset(const SessionDeps& deps, const store::AssetRow& asset,
                                                           bool accept_host_key) {
  if (auto live = session_find_live_for_asset(*deps.registry, asset.id)) co_return live;

  auto opts = store::asset_parse_options(asset.options_json);
  std::uint8_t encoding = session_encoding_from_options(opts);
  std::string id = store::store_new_id();
  auto transport = co_await session_build_transport(deps, asset, opts, asset.kind, id, accept_host_key);

  co_await run_initial_command(*transport, opts);

  auto session = std::make_shared<Session>(id, asset.name, asset.kind, asset.id, std::move(transport),
                                           store::store_now_ms(), encoding);
  deps.registry->sessions.put(id, session);

  store::AuditRecord audit{"user", "connect", id, asset.id, json{{"asset", asset.name}, {"kind", asset.kind}}};
  auto recording = store::store_record_audit(deps.creds.store, std::move(audit));
  co_await std::move(recording);
  co_return session;
}

}  // namespace pelorix::session

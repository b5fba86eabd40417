// open_session_for_asset. The registry is locked only to look for a live
// session and to insert the new one, never across the connection, the
// credential reads or the initial command.
#include "session/open_session.hpp"

#include <chrono>

#include "base/error.hpp"
#include "base/log_limit.hpp"
#include "store/audit.hpp"
#include "store/ids.hpp"
#include "session/winrm_link.hpp"
#include "transport/ssh/ssh_connect.hpp"

namespace pelorix::session {
namespace {

// Opening a session waits for its initial command, so exec is given a limit.
constexpr std::chrono::seconds kInitialCommandLimit{10};

// Runs the option "initialCommand" (a JSON string, empty included) once;
// every outcome is discarded.
awaitable<void> run_initial_command(Transport& t, const store::AssetOptions& opts) {
  // Looked up directly because asset_option_text would trim the command and drop a blank one.
  auto it = opts.find("initialCommand");
  if (it == opts.end() || !it->second.is_string()) co_return;
  try {
    co_await t.exec(it->second.get<std::string>(), kInitialCommandLimit);
  } catch (...) {
  }
}

// Being noreturn, it lets session_build_transport end without a co_return, and
// open_session_for_asset dereference `kind` after the check.
[[noreturn]] void refuse_kind(std::string_view kind) {
  throw AppError(ErrorKind::BadParam, "资产类型 " + std::string(kind) + " 不支持会话");
}

}  // namespace

awaitable<std::shared_ptr<Transport>> session_build_transport(const SessionDeps& deps, const store::AssetRow& asset,
                                                              const store::AssetOptions& opts, AssetKind kind,
                                                              const std::string& session_id, bool accept_host_key) {
  switch (kind) {
    case AssetKind::Ssh:
    case AssetKind::Docker: {
      auto params = co_await ssh_params_from_asset(deps.creds, asset, opts, accept_host_key);
      // Copied now because `params` is moved into ssh_connect and the failure log still needs
      // them.
      const std::string host = params.host, user = params.username;
      const std::uint16_t port = params.port;
      std::optional<AppError> failure;
      try {
        // Has to run before ssh_connect, which then receives key text instead of a path. Inside
        // the try, an unreadable key file is logged as a failed connection; credential errors from
        // ssh_params_from_asset above are passed on without that log entry.
        co_await session_read_key_file(params, deps.creds);
        auto t = co_await ssh::ssh_connect(std::move(params), session_id, deps.known_hosts);
        co_return std::shared_ptr<Transport>(std::move(t));
      } catch (const AppError& e) {
        failure = e;
      }
      // A key awaiting the user's confirmation is a question, not a failure.
      if (failure->kind() != ErrorKind::HostKeyPending)
        log_failed_connect("session", "SSH 连接失败", host, port, user, failure->display());
      // Thrown with its kind unchanged, so the caller can tell HostKeyPending from a real failure
      // and ask the user.
      throw *failure;
    }
    case AssetKind::Local: co_return local_transport_from_options(opts);
    case AssetKind::Winrm: {
      auto params = co_await winrm_params_from_asset(deps.creds, asset, opts);
      co_return session_build_winrm_transport(params);
    }
    // These kinds have no transport and leave the switch for the refusal below it.
    case AssetKind::Mysql:
    case AssetKind::Redis: break;
  }
  refuse_kind(records::enum_name(kind));
}

awaitable<std::shared_ptr<Session>> open_session_for_asset(const SessionDeps& deps, const store::AssetRow& asset,
                                                           bool accept_host_key) {
  // Comes before anything is parsed or read, so joining a live session works even if the asset's
  // options or credential have since become unusable.
  if (auto live = session_find_live_for_asset(*deps.registry, asset.id)) co_return live;

  auto opts = store::asset_parse_options(asset.options_json);
  std::uint8_t encoding = session_encoding_from_options(opts);
  // Made before the transport because the SSH connection is named by it; the session is registered
  // under the same id.
  std::string id = store::store_new_id();
  const auto kind = records::enum_by_name<AssetKind>(asset.kind);
  // An unknown kind is refused before any credential is read. The message uses the asset's own
  // text, as there is no enum value to name.
  if (!kind) refuse_kind(asset.kind);
  auto transport = co_await session_build_transport(deps, asset, opts, *kind, id, accept_host_key);

  // Runs before the session is registered, so a caller joining through the registry does not get
  // this session until the command has finished or failed.
  co_await run_initial_command(*transport, opts);

  auto session = std::make_shared<Session>(id, asset.name, *kind, asset.id, std::move(transport),
                                           store::store_now_ms(), encoding);
  // From here on other callers can find and join the session, even while the audit row is still
  // being written.
  deps.registry->sessions.put(id, session);

  store::AuditRecord audit{"user", "connect", id, asset.id, json{{"asset", asset.name}, {"kind", asset.kind}}};
  co_await store::store_record_audit(deps.creds.store, std::move(audit));
  co_return session;
}

}  // namespace pelorix::session

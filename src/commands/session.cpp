// Session commands: list the live sessions, open or join one for a stored
// asset or for the server's own machine, start a reconnection by hand, and
// probe a TCP port. Opening itself is the session library's.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/session_args.hpp"
#include "commands/session_services.hpp"
#include "base/error.hpp"
#include "session/close_tab.hpp"
#include "session/offline.hpp"
#include "session/open_session.hpp"
#include "session/probe.hpp"
#include "session/reconnect.hpp"
#include "store/builtin_asset.hpp"
#include "store/ids.hpp"

namespace pelorix::commands {
namespace {

constexpr std::uint64_t kProbeDefaultMs = 3000;

const session::SessionDeps& deps_of(const CallRecord& call) { return session_services_of(call.state).deps; }

}  // namespace

awaitable<CommandResult> session_list(const CallRecord& call) {
  co_return CommandResult::ready_text(session::session_list_text(*sessions_of(call.state)));
}

awaitable<json> session_connect(const CallRecord& call, records::ConnectArgs args) {
  auto deps = deps_of(call);
  auto asset = co_await store::store_get_asset(deps.creds.store, args.asset_id.value_or(""));
  auto s = co_await session::open_session_for_asset(deps, asset, args.accept_host_key.value_or(false));
  co_return session::session_info_json(*sessions_of(call.state), *s);
}

awaitable<json> session_connect_local(const CallRecord& call) {
  auto deps = deps_of(call);
  // Inserts the built-in row when missing and restores it when deleted;
  // a live row is never rewritten.
  co_await deps.creds.store.run([](store::Connection& c) { store::ensure_builtin_asset(c); });
  std::string builtin(store::kBuiltinAssetId);
  auto asset = co_await store::store_get_asset(deps.creds.store, std::move(builtin));
  auto s = co_await session::open_session_for_asset(deps, asset, false);
  json info = session::session_info_json(*sessions_of(call.state), *s);
  info["tabs"] = json::array();
  co_return info;
}

// A reconnectable session that is up (or on its way up) only goes off
// line: it keeps its tabs with their history and clients but lets go of
// its link. One already off line (disconnected or failed), and a local
// one, loses its tabs and leaves the registry.
awaitable<json> session_disconnect(const CallRecord& call, std::string session_id) {
  auto& reg = *sessions_of(call.state);
  auto s = session::session_get(reg, session_id);
  if (session::session_kind_reconnectable(s->kind) && session::session_status_live(s->status())) {
    s->set_status(session::SessionStatus::Disconnected);
    co_await session::session_go_offline(*s);
  } else {
    co_await session::session_remove(reg, call.app.emitter.get(), *s);
  }
  session::emit_session_status(call.app, s->id, session::SessionStatus::Disconnected, std::nullopt);
  co_return nullptr;
}

// Starts a flow whatever the status: the flow itself declines when one is
// already running.
awaitable<json> session_reconnect(const CallRecord& call, std::string session_id) {
  auto s = session::session_get(*sessions_of(call.state), session_id);
  if (!session::session_kind_reconnectable(s->kind) || !s->asset_id) co_return false;
  session::session_spawn_reconnect(session_services_of(call.state), s->id);
  co_return true;
}

awaitable<json> session_probe(const CallRecord& call, records::ProbeArgs args) {
  co_return co_await session::session_probe_tcp(std::move(args.host), args.port,
                                                args.timeout_ms.value_or(kProbeDefaultMs));
}

awaitable<json> session_cwd(const CallRecord& call, std::string session_id) {
  auto s = session::session_get(*sessions_of(call.state), session_id);
  auto transport = s->transport();
  if (!transport) co_return nullptr;
  auto dir = transport->cwd();
  if (!dir) co_return nullptr;
  co_return *dir;
}

std::vector<CommandFn> session_commands() {
  using records::bind;
  return {
      bind<session_connect, "args">("session_connect", "SessionInfo"),
      bind<session_connect_local>("session_connect_local", "SessionInfo"),
      bind<session_disconnect, "sessionId">("session_disconnect", "null"),
      bind<session_list>("session_list", "list of SessionInfo"),
      bind<session_probe, "args">("session_probe", "JSON value"),
      bind<session_reconnect, "sessionId">("session_reconnect", "null"),
      bind<session_cwd, "sessionId">("session_cwd", "text or null"),
  };
}

}  // namespace pelorix::commands

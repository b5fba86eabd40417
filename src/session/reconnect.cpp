// The reconnection flow; see reconnect.hpp. One flow per session at a time
// (the session's reconnect claim); the status, tab table and transport are
// each locked for one step, and the old transport is disconnected after the
// swap, outside the lock.
#include "session/reconnect.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/awaitable.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "session/connect_settings.hpp"
#include "session/offline.hpp"
#include "session/open_session.hpp"
#include "session/tab_pump.hpp"
#include "store/assets.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/tab_clients.hpp"

namespace pelorix::session {
namespace {

constexpr std::array<std::chrono::seconds::rep, 6> kDelays{1, 2, 4, 8, 16, 30};
constexpr std::string_view kNotReconnected = "未重连（不可重连 / 已在流程中 / 次数用尽）";

// Ends the session's reconnect claim however the flow ends.
struct ReconnectClaim {
  Session& session;
  bool held = true;
  void release() {
    if (std::exchange(held, false)) session.end_reconnect();
  }
  ~ReconnectClaim() { release(); }
};

void store_and_emit(const SessionServices& sv, Session& s, SessionStatus status,
                    std::optional<std::string> error = std::nullopt) {
  s.set_status(status);
  emit_session_status(sv.app, s.id, status, std::move(error));
}

// A session removed while its flow waits or connects is not brought back.
bool still_listed(const SessionServices& sv, const Session& s) {
  auto listed = sv.deps.registry->sessions.get(s.id);
  return listed && listed->get() == &s;
}

// One attempt's transport. The session's kind chooses the way, not the
// asset's current kind; the credential is read again each time, and a
// confirmation given when the session was opened does not carry over.
awaitable<std::shared_ptr<Transport>> build_for_attempt(const SessionServices& sv, const Session& s,
                                                        const store::AssetRow& asset,
                                                        const store::AssetOptions& opts) {
  if (!session_kind_reconnectable(s.kind)) throw AppError(ErrorKind::Unsupported, "该会话类型不重连");
  co_return co_await session_build_transport(sv.deps, asset, opts, s.kind, s.id, false);
}

// Gives a login-shell tab a new shell on the session's new transport. A
// tab that is gone or whose shell cannot be opened is skipped: it keeps its
// old input, and nothing is reported.
awaitable<void> reopen_shell(const SessionServices& sv, const Session& s, const std::string& tab_id) {
  auto& reg = *sv.deps.registry;
  auto found = reg.tabs.get(tab_id);
  if (!found) co_return;
  auto tab = *found;
  std::shared_ptr<ShellHandle> shell;
  try {
    auto transport = session_transport(s);
    shell = co_await transport->open_shell(tab->cols.load(), tab->rows.load());
  } catch (...) {
    co_return;
  }
  if (shell->kind() != AssetKind::Ssh) {
    shell->kill();
    co_return;
  }
  // The tab's input is what a later close ends; left on the dead channel it
  // would leak the new shell.
  terminal::terminal_replace_shell(*tab, shell);
  if (tab->stop->raised()) {
    // Closed meanwhile: its close may have ended the old shell before the
    // new one was in.
    shell->kill();
    co_return;
  }
  session_start_tab_pump(sv, tab, shell);
  terminal::emit_terminal_control(sv.app.emitter.get(), *tab);
}

awaitable<void> reconnect_task(SessionServices services, std::string session_id) {
  try {
    auto flow = reconnect_session(services, session_id);
    if (!co_await std::move(flow)) log_info("session", kNotReconnected, {{"session", session_id}});
  } catch (const AppError& e) {
    log_warn("session", "重连出错", {{"session", session_id}, {"error", e.display()}});
  }
}

}  // namespace

std::chrono::seconds session_reconnect_delay(std::uint32_t attempts_made) {
  return std::chrono::seconds(kDelays[std::min<std::size_t>(attempts_made, kDelays.size() - 1)]);
}

void session_spawn_reconnect(const SessionServices& services, const std::string& session_id) {
  spawn_detached(session_task_strand(services.app), reconnect_task(services, session_id));
}

PELORIX_FRAME_ALLOCATOR_REPORT_OFF
awaitable<bool> reconnect_session(SessionServices sv, std::string session_id) {
  auto found = sv.deps.registry->sessions.get(session_id);
  if (!found) co_return false;
  std::shared_ptr<Session> s = *found;
  if (!session_kind_reconnectable(s->kind) || !s->asset_id) co_return false;
  if (!s->claim_reconnect()) co_return false;
  ReconnectClaim claim{*s};

  const store::AssetRow asset = co_await store::store_get_asset(sv.deps.creds.store, *s->asset_id);
  const store::AssetOptions opts = store::asset_parse_options(asset.options_json);
  const std::uint32_t limit = session_reconnect_max(opts);
  // A dead link holds its thread and socket through the waits below.
  if (auto link = session_transport(*s); !link || !link->is_alive()) {
    link.reset();
    co_await session_go_offline(*s);
  }
  store_and_emit(sv, *s, SessionStatus::Reconnecting);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::shared_ptr<Transport> fresh;
  while (!fresh) {
    std::uint32_t n = s->reconnect_attempts.load(std::memory_order_relaxed);
    if (n >= limit) {
      // A session given up holds nothing, not even a link that still stood
      // when the flow was asked for.
      co_await session_go_offline(*s);
      // Released first: a flow asked for on hearing "failed" must not be
      // declined as already running.
      claim.release();
      store_and_emit(sv, *s, SessionStatus::Failed, std::string(kAttemptsUsedUp));
      co_return false;
    }
    timer.expires_after(session_reconnect_delay(n));
    co_await timer.async_wait(asio::use_awaitable);
    if (!still_listed(sv, *s)) co_return false;
    s->reconnect_attempts.store(++n, std::memory_order_relaxed);
    log_info("session", "尝试重连", {{"session", s->id}, {"attempt", n}});
    try {
      fresh = co_await build_for_attempt(sv, *s, asset, opts);
    } catch (const AppError& e) {
      log_warn("session", "重连失败", {{"session", s->id}, {"attempt", n}, {"error", e.display()}});
    }
  }

  if (!still_listed(sv, *s)) {
    co_await fresh->disconnect();
    co_return false;
  }
  auto old = session_transport(*s);
  s->replace_transport(fresh);
  if (old) co_await old->disconnect();
  s->reconnect_attempts.store(0, std::memory_order_relaxed);
  store_and_emit(sv, *s, SessionStatus::Connected);

  const bool reopens = session_kind_reopens_shells(s->kind);
  for (const auto& tab_id : sv.deps.registry->tabs.ids_of(s->id)) {
    auto tab = sv.deps.registry->tabs.get(tab_id);
    if (!tab) continue;
    // Through the screen and the channels like shell output, but never into
    // a recording: the server wrote it, not the shell.
    (void)terminal::terminal_deliver_output(**tab, std::string(kReconnectedNotice));
    if (reopens && (*tab)->origin == terminal::TabOrigin::LoginShell) {
      co_await reopen_shell(sv, *s, tab_id);
    }
  }
  log_info("session", "重连成功", {{"session", s->id}});
  co_return true;
}
PELORIX_FRAME_ALLOCATOR_REPORT_ON

}  // namespace pelorix::session

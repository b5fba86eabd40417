// Registry lookups, listing, tab registration and the status event.
#include "session/registry.hpp"

#include "base/error.hpp"
#include "base/event_names.hpp"
#include "base/hub_emitter.hpp"

namespace pelorix::session {

std::shared_ptr<Session> session_get(const SessionRegistry& reg, const std::string& session_id) {
  if (auto s = reg.sessions.get(session_id)) return *s;
  throw AppError(ErrorKind::NotFound, "会话 " + session_id);
}

std::shared_ptr<terminal::TerminalTab> session_get_tab(const SessionRegistry& reg, const std::string& tab_id) {
  if (auto t = reg.tabs.get(tab_id)) return *t;
  throw AppError(ErrorKind::NotFound, "终端标签 " + tab_id);
}

std::shared_ptr<Session> session_of_tab(const SessionRegistry& reg, const std::string& tab_id) {
  auto tab = reg.tabs.get(tab_id);  // released before `sessions` is taken
  if (!tab) throw AppError(ErrorKind::NotFound, "标签 " + tab_id + " 无所属会话");
  return session_get(reg, (*tab)->session_id);
}

std::shared_ptr<Session> session_find_live_for_asset(const SessionRegistry& reg, const std::string& asset_id) {
  std::shared_ptr<Session> found;
  reg.sessions.for_each([&](const std::string&, const std::shared_ptr<Session>& s) {
    if (!found && s->asset_id && *s->asset_id == asset_id && session_status_live(s->status())) found = s;
  });
  return found;
}

json session_info_json(const SessionRegistry& reg, const Session& s) {
  return json{{"id", s.id},
              {"assetId", s.asset_id ? json(*s.asset_id) : json(nullptr)},
              {"name", s.name},
              {"kind", records::enum_name(s.kind)},
              {"status", session_status_text(s.status())},
              {"tabs", reg.tabs.ids_of(s.id)},
              {"createdAt", s.created_at}};
}

json session_list_json(const SessionRegistry& reg) {
  json out = json::array();
  reg.sessions.for_each(
      [&](const std::string&, const std::shared_ptr<Session>& s) { out.push_back(session_info_json(reg, *s)); });
  return out;
}

void session_register_tab(SessionRegistry& reg, std::shared_ptr<terminal::TerminalTab> tab,
                          std::shared_ptr<ShellHandle> shell, TabJoin join) {
  if (shell) tab->input.write([&](std::shared_ptr<ShellHandle>& in) { in = std::move(shell); });
  const std::string session_id = tab->session_id;
  reg.tabs.insert(std::move(tab));
  if (join != TabJoin::MarkConnected) return;
  if (auto s = reg.sessions.get(session_id)) {
    (*s)->set_idle_since(std::nullopt);
    (*s)->set_status(SessionStatus::Connected);
  }
}

void session_unregister_tab(SessionRegistry& reg, const std::string& tab_id, std::int64_t now_ms) {
  auto taken = reg.tabs.take(tab_id);  // released before `sessions` is taken
  if (!taken || !taken->session_has_no_tab_left) return;
  if (auto s = reg.sessions.get(taken->tab->session_id)) (*s)->set_idle_since(now_ms);
}

void emit_session_status(const AppHandle& app, const std::string& session_id, SessionStatus status,
                         std::optional<std::string> error) {
  json payload{{"sessionId", session_id},
               {"status", session_status_text(status)},
               {"error", error ? json(*error) : json(nullptr)}};
  try {
    app_emit(app, kSessionStatusEvent, payload);
  } catch (const AppError&) {
  }
}

}  // namespace pelorix::session

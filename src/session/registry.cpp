// Registry lookups, listing, tab registration and the status event.
#include "session/registry.hpp"

#include "base/error.hpp"
#include "base/event_names.hpp"
#include "base/hub_emitter.hpp"
#include "base/json_writer.hpp"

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

namespace {

// One SessionInfo, members in sorted order as a tree's would be.
void session_info_write(JsonWriter& w, const Session& s, const std::vector<std::string>& tabs) {
  w.begin_object();
  w.key("assetId").value(s.asset_id);
  w.key("createdAt").value(s.created_at);
  w.key("id").value(s.id);
  w.key("kind").value(records::enum_name(s.kind));
  w.key("name").value(s.name);
  w.key("status").value(session_status_text(s.status()));
  w.key("tabs").begin_array();
  for (const auto& id : tabs) w.value(id);
  w.end_array();
  w.end_object();
}

// The text one SessionInfo takes, or a little more (a name with characters
// to escape takes more): its keys, quotes and punctuation, the longest
// kind, status and time, and its texts.
std::size_t info_room(const Session& s, const std::vector<std::string>& tabs) {
  std::size_t room = 120 + s.id.size() + s.asset_id.value_or("").size() + s.name.size();
  for (const auto& id : tabs) room += id.size() + 3;
  return room;
}

// The success envelope's members, written around the list in place.
constexpr std::size_t kEnvelopeRoom = 32;

}  // namespace

json session_info_json(const SessionRegistry& reg, const Session& s) {
  const auto tabs = reg.tabs.ids_of(s.id);
  JsonWriter w(info_room(s, tabs));
  session_info_write(w, s, tabs);
  return json::parse(w.take());
}

std::string session_list_text(const SessionRegistry& reg) {
  // Taken one after the other, never nested: a session or tab that comes
  // or goes between the two reads is listed as it was at one of them.
  const auto sessions = reg.sessions.values();
  const auto tabs = reg.tabs.ids_by_session();
  const std::vector<std::string> none;
  auto tabs_of = [&](const Session& s) -> const std::vector<std::string>& {
    auto it = tabs.find(s.id);
    return it == tabs.end() ? none : it->second;
  };
  std::size_t room = 2 + kEnvelopeRoom;
  for (const auto& s : sessions) room += info_room(*s, tabs_of(*s));
  JsonWriter w(room);
  w.begin_array();
  for (const auto& s : sessions) session_info_write(w, *s, tabs_of(*s));
  w.end_array();
  return w.take();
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

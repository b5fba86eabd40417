// Closing tabs; see close_tab.hpp.
#include "session/close_tab.hpp"

#include "store/ids.hpp"
#include "terminal/recording.hpp"
#include "terminal/tab_clients.hpp"

namespace pelorix::session {

void session_close_tab(SessionRegistry& reg, EventEmitter* emitter, const std::shared_ptr<terminal::TerminalTab>& tab) {
  tab->stop->raise();
  tab->exited.store(true);
  terminal::terminal_record_end(*tab);
  terminal::terminal_clear_clients(*tab);
  terminal::emit_terminal_control(emitter, *tab);
  // The input is left in place: a write that already holds the tab fails
  // with the ended shell's own error. A reconnection that gives the tab a
  // new shell meanwhile sees the stop and ends that one itself.
  if (auto shell = tab->input.read([](const auto& in) { return in; })) shell->kill();
  session_unregister_tab(reg, tab->tab_id, store::store_now_ms());
}

void session_close_tabs(SessionRegistry& reg, EventEmitter* emitter, const std::string& session_id) {
  for (const auto& tab_id : reg.tabs.ids_of(session_id))
    if (auto tab = reg.tabs.get(tab_id)) session_close_tab(reg, emitter, *tab);
}

awaitable<void> session_remove(SessionRegistry& reg, EventEmitter* emitter, Session& s) {
  session_close_tabs(reg, emitter, s.id);
  if (auto t = s.transport()) co_await t->disconnect();
  s.set_status(SessionStatus::Disconnected);
  reg.sessions.take(s.id);
}

void session_close_tabs_with_stuck_input(SessionRegistry& reg, EventEmitter* emitter) {
  std::vector<std::string> stuck;
  for (const auto& tab : reg.tabs.values()) {
    auto shell = tab->input.read([](const auto& in) { return in; });
    if (shell && shell->input_waiting()) stuck.push_back(tab->tab_id);
  }
  // Looked up again: a tab another path closed meanwhile is not closed twice.
  for (const auto& tab_id : stuck)
    if (auto tab = reg.tabs.get(tab_id)) session_close_tab(reg, emitter, *tab);
}

}  // namespace pelorix::session

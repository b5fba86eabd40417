// A closed channel leaves its tabs; see channel_closed.hpp.
#include "session/channel_closed.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/hub_emitter.hpp"
#include "base/spawn.hpp"
#include "session/close_tab.hpp"
#include "session/tab_pump.hpp"
#include "terminal/tab_clients.hpp"

namespace pelorix::session {
namespace {

constexpr auto kUnattendedGrace = std::chrono::seconds(5);

// Closes a tab marked to close when unattended once nobody came back to it
// within the grace time, the way a tab's close does (a local child dies with
// it). The check and the stop are one step under the subscriber lock, so a
// viewer that came back just before keeps the tab.
awaitable<void> unattended_tab_reaper(std::string tab_id, std::shared_ptr<SessionRegistry> reg,
                                      std::shared_ptr<EventEmitter> emitter) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kUnattendedGrace);
  co_await timer.async_wait(asio::use_awaitable);
  auto tab = reg->tabs.get(tab_id);
  if (!tab) co_return;
  const bool unattended = (*tab)->subscribers.write([&](const auto& subs) {
    if (!subs.empty()) return false;
    (*tab)->stop->raise();
    return true;
  });
  if (unattended) session_close_tab(*reg, emitter.get(), *tab);
}

}  // namespace

void session_channel_closed(const std::shared_ptr<SessionRegistry>& reg, const AppHandle& app,
                            const std::string& channel_id) {
  for (const auto& tab : reg->tabs.values()) {
    if (!terminal::terminal_remove_channel(*tab, channel_id)) continue;
    terminal::emit_terminal_control(app.emitter.get(), *tab);
    if (tab->auto_close.load() && terminal::terminal_subscriber_count(*tab) == 0)
      spawn_detached(session_task_strand(app), unattended_tab_reaper(tab->tab_id, reg, app.emitter));
  }
}

}  // namespace pelorix::session

// Tab pumps; see tab_pump.hpp.
#include "session/tab_pump.hpp"

#include "base/error.hpp"
#include "base/spawn.hpp"
#include "terminal/event_sink.hpp"
#include "terminal/output_pump.hpp"

namespace pelorix::session {

asio::strand<asio::any_io_executor> session_task_strand(const AppHandle& app) {
  if (!app.io) throw_internal("I/O 运行时未就绪");
  return asio::make_strand(app.io);
}

namespace {

// Where a tab's pump runs: on the strand of a socket that views the tab
// (its connection loop's), so an echo goes from the shell to that socket on
// one thread and the socket's writer is resumed at once; on a strand of the
// shared runtime when no socket views it yet.
asio::any_io_executor pump_executor(const SessionServices& services, terminal::TerminalTab& tab) {
  auto* emitter = services.app.emitter.get();
  auto home = tab.subscribers.read([&](const std::map<std::string, terminal::Subscriber>& subs) {
    std::optional<asio::any_io_executor> found;
    for (auto it = subs.begin(); emitter && !found && it != subs.end(); ++it) found = emitter->channel_home(it->first);
    return found;
  });
  if (home) return *home;
  return session_task_strand(services.app);
}

}  // namespace

void session_start_tab_pump(const SessionServices& services, std::shared_ptr<terminal::TerminalTab> tab,
                            std::shared_ptr<ShellHandle> shell) {
  auto ex = pump_executor(services, *tab);
  tab->pump_home.write([&](std::optional<asio::any_io_executor>& home) { home = ex; });
  auto sink = std::make_shared<terminal::AppTerminalSink>(services.app, services.link_watch);
  spawn_detached(ex, terminal::terminal_output_pump(std::move(tab), std::move(shell), std::move(sink)));
}

}  // namespace pelorix::session

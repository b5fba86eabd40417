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

void session_start_tab_pump(const SessionServices& services, std::shared_ptr<terminal::TerminalTab> tab,
                            std::shared_ptr<ShellHandle> shell) {
  auto strand = session_task_strand(services.app);
  auto sink = std::make_shared<terminal::AppTerminalSink>(services.app, services.link_watch);
  spawn_detached(strand, terminal::terminal_output_pump(std::move(tab), std::move(shell), std::move(sink)));
}

}  // namespace pelorix::session

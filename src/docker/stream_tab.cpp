// Container exec and log tabs; see stream_tab.hpp.
#include "docker/stream_tab.hpp"

#include "base/error.hpp"
#include "session/registry.hpp"
#include "session/tab_pump.hpp"
#include "store/ids.hpp"
#include "terminal/tab_clients.hpp"

namespace pelorix::docker {

DockerArgs docker_exec_tab_args(std::string_view container) {
  DockerArgs args(QuoteForm::Posix);
  // The order matters to docker: its own flags come before the container, and what follows the
  // container is the command run inside it.
  args.word("exec").word("-it").name(container).word("sh");
  return args;
}

DockerArgs docker_logs_tab_args(std::string_view container, std::uint64_t tail) {
  DockerArgs args(QuoteForm::Posix);
  args.word("logs").word("-f").word("--tail").word(std::to_string(tail)).name(container);
  return args;
}

awaitable<std::string> docker_open_stream_tab(const session::SessionServices& services, StreamTabRequest req) {
  auto& reg = *services.deps.registry;
  auto s = session::session_get(reg, req.session_id);
  auto transport = session::session_transport(*s);
  if (!transport) throw AppError(ErrorKind::Disconnected, "会话 " + s->id);
  // Opened before any tab exists, so a refusal throws with nothing to undo. This is also the only
  // suspension; the steps below run through without another co_await.
  std::shared_ptr<ShellHandle> stream = co_await transport->open_stream(req.command, req.cols, req.rows);

  auto tab = terminal::TerminalTab::create(store::store_new_id(), s->id, req.cols, req.rows, s->encoding, req.origin);
  // Set before registration, so the tab already carries the flag when it becomes reachable through
  // the registry.
  tab->auto_close.store(req.close_when_unattended);
  terminal::terminal_send_replay(*tab, req.channel, req.replay_bytes, req.client_id);
  terminal::terminal_claim_if_free(*tab, req.client_id);
  // The tab joins the registry before its pump starts, so output is first pumped for a tab the
  // session already knows.
  session::session_register_tab(reg, tab, stream, session::TabJoin::KeepStatus);
  session::session_start_tab_pump(services, tab, stream);
  terminal::emit_terminal_control(services.app.emitter.get(), *tab);
  co_return tab->tab_id;
}

}  // namespace pelorix::docker

// The output pump; see output_pump.hpp.
#include "terminal/output_pump.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pelorix::terminal {

std::optional<std::string> terminal_deliver_output(TerminalTab& tab, std::string bytes) {
  std::lock_guard lock(tab.output_mu);
  auto reply = terminal_ingest_output(tab, bytes);
  terminal_broadcast(tab, std::move(bytes));
  return reply;
}

awaitable<void> terminal_output_pump(std::shared_ptr<TerminalTab> tab, std::shared_ptr<ShellHandle> shell,
                                     std::shared_ptr<TerminalEventSink> sink) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::int32_t> exit_code;
  try {
    for (;;) {
      if (tab->stop->raised()) co_return;
      auto step = co_await (shell->read() || tab->stop->wait());
      if (step.index() == 1) co_return;
      ShellEvent ev = std::move(std::get<0>(step));
      if (ev.kind == ShellEvent::Kind::Exit) {
        if (ev.exit_code) exit_code = static_cast<std::int32_t>(*ev.exit_code);
        break;
      }
      const std::uint64_t n = ev.bytes.size();
      tab->inflight->fetch_add(n);
      auto reply = terminal_deliver_output(*tab, std::move(ev.bytes));
      tab->inflight->fetch_sub(n);
      if (reply) {
        try {
          co_await shell->write(std::move(*reply));
        } catch (...) {
          // A shell that cannot take the reply is ending; the next read says so.
        }
      }
    }
  } catch (...) {
    // Reading failed for good: treat it as the shell's end.
  }
  if (tab->stop->raised()) co_return;
  if (tab->exited.exchange(true)) co_return;
  if (sink) sink->on_exit(tab->tab_id, exit_code);
}

}  // namespace pelorix::terminal

// The output pump; see output_pump.hpp.
#include "terminal/output_pump.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "terminal/recording.hpp"

namespace pelorix::terminal {

void terminal_flush_held_locked(TerminalTab& tab) {
  assert(tab.output_mu.held());
  if (!tab.held_output.empty()) terminal_broadcast(tab, std::exchange(tab.held_output, {}));
}

namespace {

// Sends ingested output to the channels, or holds it while the tab is hidden.
void send_locked(TerminalTab& tab, std::string bytes) {
  assert(tab.output_mu.held());
  if (tab.visible.load()) {
    terminal_flush_held_locked(tab);
    terminal_broadcast(tab, std::move(bytes));
  } else {
    if (tab.held_output.empty()) tab.held_since = std::chrono::steady_clock::now();
    tab.held_output += bytes;
    if (tab.held_output.size() > kHeldOutputMax) terminal_flush_held_locked(tab);
  }
}

}  // namespace

std::optional<std::string> terminal_deliver_output(TerminalTab& tab, std::string bytes) {
  std::lock_guard lock(tab.output_mu);
  auto reply = terminal_ingest_output(tab, bytes);
  send_locked(tab, std::move(bytes));
  return reply;
}

std::optional<std::string> terminal_deliver_shell_output(TerminalTab& tab, std::string bytes) {
  std::lock_guard lock(tab.output_mu);
  auto reply = terminal_ingest_output(tab, bytes);
  terminal_record_output_locked(tab, bytes);
  send_locked(tab, std::move(bytes));
  return reply;
}

namespace {

// When held output is due, or nullopt when nothing is held.
std::optional<std::chrono::steady_clock::time_point> held_due(TerminalTab& tab) {
  std::lock_guard lock(tab.output_mu);
  if (tab.held_output.empty()) return std::nullopt;
  // A tab shown again sends what it held at once.
  return tab.visible.load() ? tab.held_since : tab.held_since + kHeldOutputDelay;
}

void flush_held(TerminalTab& tab) {
  std::lock_guard lock(tab.output_mu);
  terminal_flush_held_locked(tab);
}

// The pump's loop: moves output until the shell ends and answers its exit
// status. It leaves the stop signal to the caller's race, whose
// cancellation ends it at its next step. Never throws.
awaitable<std::optional<std::int32_t>> move_output(std::shared_ptr<TerminalTab> tab,
                                                   std::shared_ptr<ShellHandle> shell) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  try {
    for (;;) {
      if (tab->stop->raised()) co_return std::nullopt;
      ShellEvent ev;
      if (auto due = held_due(*tab)) {
        timer.expires_at(*due);
        auto step = co_await (shell->read() || timer.async_wait(asio::use_awaitable));
        if (step.index() == 1) {
          flush_held(*tab);
          continue;
        }
        ev = std::move(std::get<0>(step));
      } else {
        ev = co_await shell->read();
      }
      if (ev.kind == ShellEvent::Kind::Exit) {
        if (!ev.exit_code) co_return std::nullopt;
        co_return static_cast<std::int32_t>(*ev.exit_code);
      }
      const std::uint64_t n = ev.bytes.size();
      tab->inflight->fetch_add(n);
      auto reply = terminal_deliver_shell_output(*tab, std::move(ev.bytes));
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
    // Reading failed for good (or the stop cancelled it): the shell's end.
  }
  co_return std::nullopt;
}

}  // namespace

awaitable<void> terminal_output_pump(std::shared_ptr<TerminalTab> tab, std::shared_ptr<ShellHandle> shell,
                                     std::shared_ptr<TerminalEventSink> sink) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::int32_t> exit_code;
  try {
    // The stop is raced once for the pump's life, not at each read: a race
    // spawns two tasks and throws into the loser, which at one read per
    // chunk was a large share of a flood's cost.
    auto moving = move_output(tab, shell) || tab->stop->wait();
    auto ended = co_await std::move(moving);
    if (ended.index() == 0) exit_code = std::get<0>(ended);
  } catch (...) {
  }
  if (tab->stop->raised()) co_return;
  flush_held(*tab);
  if (!terminal_mark_shell_ended(*tab, *shell)) co_return;
  if (sink) sink->on_exit(tab->tab_id, exit_code);
}

}  // namespace pelorix::terminal

// The output pump; see output_pump.hpp.
#include "terminal/output_pump.hpp"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/crash.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "terminal/output_backpressure.hpp"
#include "terminal/recording.hpp"

namespace pelorix::terminal {

void terminal_flush_held_locked(TerminalTab& tab) {
  assert(tab.output_mu.held());
  if (!tab.held_output.empty()) terminal_broadcast(tab, std::exchange(tab.held_output, {}));
}

namespace {

void flush_held(TerminalTab& tab) {
  std::lock_guard lock(tab.output_mu);
  terminal_flush_held_locked(tab);
}

// One timer per batch sends a hidden tab's held output when it is due,
// whoever added to it and whether or not the shell says more: the pump
// never waits on a read and a deadline at once. A timer that finds a newer
// batch leaves it to that batch's own timer.
void flush_held_when_due(TerminalTab& tab) {
  auto timer = std::make_shared<asio::steady_timer>(blocking_pool(), tab.held_since + kHeldOutputDelay);
  timer->async_wait([weak = tab.weak_from_this(), timer](const boost::system::error_code&) {
    auto held = weak.lock();
    if (!held) return;
    std::lock_guard lock(held->output_mu);
    if (held->held_since + kHeldOutputDelay <= std::chrono::steady_clock::now()) terminal_flush_held_locked(*held);
  });
}

// Sends ingested output to the channels, or holds it while the tab is hidden.
void send_locked(TerminalTab& tab, std::string bytes) {
  assert(tab.output_mu.held());
  if (tab.visible.load()) {
    terminal_flush_held_locked(tab);
    terminal_broadcast(tab, std::move(bytes));
  } else {
    const bool starts_batch = tab.held_output.empty();
    if (starts_batch) tab.held_since = std::chrono::steady_clock::now();
    tab.held_output += bytes;
    if (tab.held_output.size() > kHeldOutputMax) {
      terminal_flush_held_locked(tab);
    } else if (starts_batch) {
      flush_held_when_due(tab);
    }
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

// Gives up on a channel that stopped reading. The hub detaches it as if its
// browser had left, which removes it from the tab (outside the subscriber
// lock, which the removal takes).
void cut_stalled(TerminalTab& tab, const ChannelBacklogSample& stalled) {
  auto channel = tab.subscribers.read([&](const std::map<std::string, Subscriber>& subs) {
    auto it = subs.find(stalled.channel_id);
    return it == subs.end() ? nullptr : it->second.channel;
  });
  if (!channel) return;
  log_warn("pty", "浏览器通道停滞，已断开",
           {{"tab", tab.tab_id}, {"channel", stalled.channel_id}, {"unsent", stalled.backlog.unsent}});
  channel->cut(stalled.backlog.serial);
}

// One look at the tab's channels before the shell is read: publishes the
// in-flight figure, announces a new episode, cuts stalled channels. Answers
// whether the pump must wait before reading, and whether it may look again
// at once (a cut freed what the stalled channel held).
struct Hold {
  bool wait = false;
  bool look_again = false;
};
Hold look(TerminalTab& tab, OutputBackpressure& pressure, TerminalEventSink* sink) {
  auto step = pressure.check(terminal_channel_backlogs(tab), std::chrono::steady_clock::now());
  tab.inflight.store(step.inflight);
  if (step.announce) {
    if (sink) sink->on_throttled(tab.tab_id, step.inflight);
    log_warn("pty", "触发背压，暂停读取", {{"tab", tab.tab_id}, {"inflight", step.inflight}});
  }
  for (const auto& stalled : step.stalled) cut_stalled(tab, stalled);
  return Hold{step.paused, !step.stalled.empty()};
}

// The pump's loop: moves output until the shell ends and answers its exit
// status. While the browsers are too far behind it reads nothing, so the
// shell's output stops at the transport (a full terminal, a closed SSH
// window) and the remote program waits as in any terminal. It leaves the
// stop signal to the caller's race, whose cancellation ends it at its next
// step. Never throws.
awaitable<std::optional<std::int32_t>> move_output(std::shared_ptr<TerminalTab> tab,
                                                   std::shared_ptr<ShellHandle> shell,
                                                   std::shared_ptr<TerminalEventSink> sink) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  OutputBackpressure pressure;
  try {
    for (;;) {
      if (tab->stop->raised()) co_return std::nullopt;
      for (Hold hold = look(*tab, pressure, sink.get()); hold.wait; hold = look(*tab, pressure, sink.get())) {
        if (hold.look_again) continue;
        poll.expires_after(kPausePoll);
        co_await poll.async_wait(asio::use_awaitable);
      }
      ShellEvent ev = co_await shell->read();
      if (ev.kind == ShellEvent::Kind::Exit) {
        if (!ev.exit_code) co_return std::nullopt;
        co_return static_cast<std::int32_t>(*ev.exit_code);
      }
      std::optional<std::string> reply;
      try {
        reply = terminal_deliver_shell_output(*tab, std::move(ev.bytes));
      } catch (...) {
        // Our own side failing is no end of the shell: ending here would
        // leave a live shell unread for good (its output held back at the
        // transport) under a tab marked exited. The chunk is lost to the
        // browsers; what the shell says next still reaches them.
        log_error("pty", "终端输出投递失败，继续读取",
                  {{"tab", tab->tab_id}, {"error", describe_exception(std::current_exception())}});
        continue;
      }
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
    // Only a failure nobody asked for is worth a line.
    if (!tab->stop->raised())
      log_warn("pty", "终端输出读取失败，视为 shell 结束",
               {{"tab", tab->tab_id}, {"error", describe_exception(std::current_exception())}});
  }
  co_return std::nullopt;
}

}  // namespace

awaitable<void> terminal_output_pump(std::shared_ptr<TerminalTab> tab, std::shared_ptr<ShellHandle> shell,
                                     std::shared_ptr<TerminalEventSink> sink) {
  std::optional<std::int32_t> exit_code;
  try {
    // The stop is raced once for the pump's life, not at each read: a race
    // spawns two tasks and throws into the loser, which at one read per
    // chunk was a large share of a flood's cost. Output the cancelled read
    // was carrying is lost with the tab that is closing.
    auto ended = co_await race(move_output(tab, shell, sink), tab->stop->wait());
    if (ended.index() == 0) exit_code = std::get<0>(ended);
  } catch (...) {
  }
  if (tab->stop->raised()) co_return;
  flush_held(*tab);
  if (!terminal_mark_shell_ended(*tab, *shell)) co_return;
  if (sink) sink->on_exit(tab->tab_id, exit_code);
}

}  // namespace pelorix::terminal

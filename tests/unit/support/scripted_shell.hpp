// A shell whose output is scripted: its reads give the scripted events in
// order, then an exit, or, when it was made with an executor, wait until
// they are cancelled, like a quiet shell. It keeps what is typed into it
// and counts its kills; with hold_writes set its writes wait, as a shell's
// that reads no input, until release_writes.
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/transport.hpp"

namespace pelorix::test {

class ScriptedShell final : public ShellHandle {
 public:
  ScriptedShell() = default;
  explicit ScriptedShell(asio::any_io_executor ex) : quiet_(std::in_place, ex) {}

  awaitable<ShellEvent> read() override {
    if (!script.empty()) {
      ShellEvent ev = std::move(script.front());
      script.pop_front();
      co_return ev;
    }
    if (!quiet_) {
      ShellEvent ended;
      ended.kind = ShellEvent::Kind::Exit;
      co_return ended;
    }
    quiet_->expires_at(asio::steady_timer::time_point::max());
    co_await quiet_->async_wait(asio::use_awaitable);
    co_return ShellEvent{};
  }
  awaitable<void> write(std::string bytes) override {
    if (hold_writes) {
      // A shell that reads nothing: the write waits until released.
      asio::steady_timer held(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      held_.push_back(&held);
      boost::system::error_code ec;
      co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    typed += bytes;
  }
  // Lets every held write finish.
  void release_writes() {
    hold_writes = false;
    for (auto* t : std::exchange(held_, {})) t->cancel();
  }
  awaitable<void> resize(std::uint16_t, std::uint16_t) override { co_return; }
  void kill() noexcept override { kills.fetch_add(1); }
  bool input_waiting() const noexcept override { return waiting; }
  AssetKind kind() const noexcept override { return kind_name; }

  std::deque<ShellEvent> script;
  std::string typed;
  std::atomic<int> kills{0};
  bool waiting = false;  // what input_waiting answers
  bool hold_writes = false;  // writes wait until release_writes
  AssetKind kind_name = AssetKind::Local;

 private:
  std::optional<asio::steady_timer> quiet_;
  std::vector<asio::steady_timer*> held_;
};

}  // namespace pelorix::test

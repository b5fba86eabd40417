// Opening a channel without ever blocking the connection's thread: the open
// and each request after it are sent at once and looked at again on every
// round of the connection's loop until the server has answered, the time
// limit has passed or the caller has given up. Every other channel keeps
// flowing meanwhile, so a destination that never answers costs only its
// own open.
//
// The channel's callbacks are hooked before the open is sent: a server may
// confirm a channel, send its data, its EOF and its close in one read, and
// none of that may be missed.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <libssh/libssh.h>

#include "base/runtime.hpp"

namespace pelorix::ssh {

class Channel;

// The open itself ("session", "direct-tcpip"): called with the same
// arguments until it gives SSH_OK or SSH_ERROR; SSH_AGAIN while the server
// has not answered.
using ChannelOpen = std::function<int(ssh_channel)>;

// One request sent on a newly opened channel (a terminal, a shell, a
// command, a subsystem), called again with the same arguments while it
// gives SSH_AGAIN; SSH_OK once answered. Throws AppError to fail the open.
// Setting `refusal` ends the channel with that text on its reader (the
// open itself succeeds) and skips the requests after it.
using ChannelRequest = std::function<int(ssh_session, ssh_channel, std::string& refusal)>;
using ChannelSetup = std::vector<ChannelRequest>;

// The text of an open whose server did not answer in time (Timeout).
std::string channel_open_timeout_text(std::chrono::milliseconds limit);

// What the caller waits on; the connection's thread settles it once.
class OpenOutcome {
 public:
  OpenOutcome(asio::any_io_executor ex, std::function<void()> wake);

  // Connection thread: the open is over (null: it succeeded).
  void settle(std::exception_ptr error) noexcept;
  // True once the caller stopped waiting.
  bool abandoned() const noexcept;

  // Caller: returns once settled, or rethrows the failure. A cancelled or
  // abandoned wait gives the open up (the thread closes what it opened).
  awaitable<void> wait();
  void abandon() noexcept;

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex m_;
  bool settled_ = false;
  bool abandoned_ = false;
  std::exception_ptr error_;
  std::function<void()> wake_;
  Signal signal_;
};

// One open under way, owned by the connection's thread.
class PendingOpen {
 public:
  enum class State { Waiting, Opened, Over };

  PendingOpen(std::shared_ptr<Channel> channel, ChannelOpen open, ChannelSetup setup,
              std::shared_ptr<OpenOutcome> outcome, std::chrono::steady_clock::time_point deadline,
              std::chrono::milliseconds limit);
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;
  ~PendingOpen();

  // Sends what is due and looks at the answers so far. Opened: the channel
  // is open and the outcome settled; the connection serves it from now on.
  // Over: failed, timed out or given up, the outcome settled. Waiting: call
  // again on a later round.
  State advance(ssh_session session, std::chrono::steady_clock::time_point now);
  // Ends the open with `why` (the link is gone).
  void fail(const std::string& why) noexcept;

  std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }
  const std::shared_ptr<Channel>& channel() const noexcept { return channel_; }

  // A library channel whose open was given up before the server answered.
  // Kept until the answer comes, so a late confirmation is closed again
  // rather than left open on the server.
  struct Orphan {
    ssh_channel ch = nullptr;
    ChannelOpen open;
  };
  // Set once `advance` gave an unanswered open up; taken by the caller.
  std::optional<Orphan> take_orphan() noexcept { return std::exchange(orphan_, std::nullopt); }

 private:
  void give_up(std::exception_ptr error, bool opening);

  std::shared_ptr<Channel> channel_;
  ChannelOpen open_;
  ChannelSetup setup_;
  std::shared_ptr<OpenOutcome> outcome_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  ssh_channel ch_ = nullptr;  // until Opened or Over
  bool opened_ = false;       // the server confirmed the channel
  std::size_t step_ = 0;      // the request under way
  std::optional<Orphan> orphan_;
};

// Looks once more at an orphan's unanswered open: true once it is answered
// (a confirmed channel is closed) and freed.
bool settle_orphan(PendingOpen::Orphan& orphan) noexcept;

}  // namespace pelorix::ssh

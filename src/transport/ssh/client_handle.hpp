// SshClientHandle: one SSH connection and the thread that owns it. The
// library session (and later its channels) is touched only on that thread;
// coroutines hand it jobs with `call` and are resumed on their own executor
// with the job's result. Once authenticated, the thread also serves the
// link between jobs: it reads what arrives, sends keep-alives and notices
// when the link dies.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <libssh/libssh.h>

#include "base/result_box.hpp"
#include "base/runtime.hpp"
#include "transport/ssh/channel_open.hpp"
#include "transport/ssh/client_config.hpp"

namespace pelorix::ssh {

class Channel;

// Where a "direct-tcpip" channel leads (host and port as the server is to
// connect them, never resolved here) and who asked for it.
struct DirectTcpip {
  std::string host;
  std::uint16_t port = 0;
  std::string originator_ip;
  std::uint16_t originator_port = 0;
};

namespace detail {

// A move-only job for the connection's thread.
struct Job {
  virtual ~Job() = default;
  virtual void run(ssh_session session) = 0;
};
template <class F>
struct JobOf final : Job {
  explicit JobOf(F f) : fn(std::move(f)) {}
  void run(ssh_session session) override { fn(session); }
  F fn;
};

class Actor;

}  // namespace detail

// A channel open handed to the connection's thread: sent at once (opens go
// out in the order they were begun), its outcome awaited later. Dropping
// it unawaited gives the open up.
class ChannelOpening {
 public:
  ChannelOpening(std::shared_ptr<Channel> channel, std::shared_ptr<OpenOutcome> outcome)
      : channel_(std::move(channel)), outcome_(std::move(outcome)) {}
  ChannelOpening(ChannelOpening&&) = default;
  ChannelOpening& operator=(ChannelOpening&&) = delete;
  ~ChannelOpening();

  // The channel once the server confirmed it and answered its requests.
  // Ssh with the library's text when refused or the link is gone; Timeout
  // when the server did not answer within the connection's open limit;
  // the requests' own errors otherwise. A cancelled wait gives the open up.
  awaitable<std::shared_ptr<Channel>> channel();

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<OpenOutcome> outcome_;
};

class SshClientHandle {
 public:
  explicit SshClientHandle(ClientConfig config);
  // Stops the thread; a connection still open is closed.
  ~SshClientHandle();
  SshClientHandle(const SshClientHandle&) = delete;
  SshClientHandle& operator=(const SshClientHandle&) = delete;

  // Runs fn(session) on the connection's thread and resumes the caller on
  // its own executor with the result, or rethrows fn's exception there.
  // With `abort_on_cancel`, cancelling the awaiting coroutine shuts the
  // socket down so a blocking library call in fn returns at once.
  template <class F>
  auto call(F fn, bool abort_on_cancel = false) -> awaitable<std::invoke_result_t<F&, ssh_session>>;

  // Queues fn on the connection's thread without waiting for it.
  template <class F>
  void post(F fn) {
    enqueue(std::make_unique<detail::JobOf<F>>(std::move(fn)));
  }

  // Prepares the session over `fd` (a connected socket to the server, whose
  // ownership passes here) and runs the handshake up to the end of the
  // first key exchange, blocking on the connection's thread. Returns the
  // server's public-key blob. Throws AppError(Ssh) with the library's text.
  // Cancelling the caller aborts it.
  awaitable<std::string> handshake(int fd, const std::string& host, std::uint16_t port, std::chrono::seconds limit);

  // After authentication: from now on the thread serves the link.
  void start_link();

  // True once the link is known to be lost (or was closed by `close`).
  bool dead() const noexcept;

  // Sends the disconnect message (reason 11, "bye") when the link still
  // stands, then closes it. Never fails; a second call does nothing.
  awaitable<void> close();

  // Shuts the socket down in both directions; safe from any thread.
  void abort_io() noexcept;

  // Begins opening a "session" channel and sending `setup`'s requests on
  // it. At most `in_cap` received bytes wait for its reader before it
  // stops being read. `ex` runs the channel's waiters.
  ChannelOpening begin_open_channel(asio::any_io_executor ex, std::size_t in_cap, ChannelSetup setup);

  // Begins opening a "direct-tcpip" channel. `in_cap` as above; `out_cap`:
  // written bytes that may wait for the remote window before a writer waits.
  // A `splice_fd` of 0 or more is handed to the channel (Channel::splice).
  ChannelOpening begin_open_direct_tcpip(asio::any_io_executor ex, DirectTcpip to, std::size_t in_cap,
                                         std::size_t out_cap, int splice_fd = -1);

 private:
  ChannelOpening begin_open(asio::any_io_executor ex, std::size_t in_cap, std::size_t out_cap, ChannelOpen open,
                            ChannelSetup setup, int splice_fd = -1);
  void enqueue(std::unique_ptr<detail::Job> job);
  std::shared_ptr<detail::Actor> actor_;
};

template <class F>
auto SshClientHandle::call(F fn, bool abort_on_cancel) -> awaitable<std::invoke_result_t<F&, ssh_session>> {
  using R = std::invoke_result_t<F&, ssh_session>;
  using Box = ResultBox<R>;
  auto box = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Box)>(
      [this, abort_on_cancel](auto handler, F fn) {
        using Handler = decltype(handler);
        if (abort_on_cancel) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { abort_io(); });
        }
        // Tracked, so the caller's io_context keeps running (and alive)
        // until this thread has finished posting the result back; the job
        // holds it and is destroyed after that post has returned.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<Handler>(std::move(handler));
        post([fn = std::move(fn), h = std::move(h), ex](ssh_session session) mutable {
          Box box;
          std::exception_ptr ep = box.fill(fn, session);
          asio::post(ex, [h = std::move(h), ep, box = std::move(box)]() mutable {
            asio::get_associated_cancellation_slot(*h).clear();
            (*h)(ep, std::move(box));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(box).take();
}

}  // namespace pelorix::ssh

/*
 * Starts port forwards by giving a bound listener the coroutine to run for each client it accepts.
 * Both public start functions wrap their own session coroutine in a callable and pass it to one
 * shared helper, which starts the listener and returns the table entry. Each client then runs
 * detached with its own socket and its own copy of the target or transport source, so stopping the
 * listener does not end it.
 */
#include "transport/forward/forward.hpp"

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "transport/forward/socks5_server.hpp"

namespace pelorix::forward {
namespace {

// One client of a local forward. Nothing is logged about the relay itself:
// how it ended is the two ends' business.
awaitable<void> forward_relay(tcp::socket client, tcp::endpoint peer, ForwardTarget target) {
  std::shared_ptr<ssh::Channel> channel;
  try {
    // `target` is this client's own copy, so moving the host out affects no other client. The
    // socket is lent by pointer and stays alive in this coroutine's frame.
    channel = co_await open_forward_channel(target.transport, std::move(target.host), target.port, peer, &client);
  } catch (const std::exception& e) {
    log_warn("forward", "direct-tcpip 打开失败", {{"error", e.what()}});
    // Ending the coroutine destroys the socket, which closes the client's connection.
    co_return;
  }
  ssh::ChannelStream stream(std::move(channel), true);
  try {
    co_await relay_bidirectional(client, stream);
  } catch (const std::exception&) {
  }
}

awaitable<void> socks5_session(tcp::socket client, tcp::endpoint peer, SshTransportSource transport) {
  auto why = co_await socks5_serve(client, peer, transport);
  if (!why.empty()) log_debug("forward", "socks5 会话结束", {{"peer", peer_text(peer)}, {"error", why}});
}

// Starts the listener with `task(client, peer)` for each client, each on
// the client's own strand, and makes the table entry.
template <class Task>
std::shared_ptr<ForwardEntry> start_forward(ForwardInfo info, std::shared_ptr<ForwardListener> listener, Task task) {
  listener->start([task = std::move(task)](tcp::socket client, tcp::endpoint peer) {
    // Fetched before the move: argument evaluation order is unspecified, so asking inside the call
    // could reach a moved-from socket.
    auto ex = client.get_executor();
    spawn_detached(ex, task(std::move(client), peer));
  });
  return std::make_shared<ForwardEntry>(ForwardEntry{std::move(info), std::move(listener)});
}

}  // namespace

std::shared_ptr<ForwardEntry> forward_spawn_local(ForwardInfo info, std::shared_ptr<ForwardListener> listener,
                                                  ForwardTarget target) {
  auto task = [target = std::move(target)](tcp::socket client, tcp::endpoint peer) {
    // The coroutine takes `target` by value, so its frame holds a copy and does not depend on this
    // callable staying alive.
    return forward_relay(std::move(client), peer, target);
  };
  return start_forward(std::move(info), std::move(listener), std::move(task));
}

std::shared_ptr<ForwardEntry> forward_spawn_socks(ForwardInfo info, std::shared_ptr<ForwardListener> listener,
                                                  SshTransportSource transport) {
  auto task = [transport = std::move(transport)](tcp::socket client, tcp::endpoint peer) {
    return socks5_session(std::move(client), peer, transport);
  };
  return start_forward(std::move(info), std::move(listener), std::move(task));
}

void forward_stop(const ForwardEntry& entry) {
  // An entry without a listener is accepted and left as it is.
  if (entry.listener) entry.listener->stop();
}

}  // namespace pelorix::forward

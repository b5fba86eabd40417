#include "transport/forward/relay.hpp"

#include <fmt/format.h>

namespace pelorix::forward {

awaitable<std::shared_ptr<ssh::Channel>> open_forward_channel(const SshTransportSource& source, std::string host,
                                                              std::uint16_t port, const tcp::endpoint& peer,
                                                              tcp::socket* splice) {
  auto transport = source();
  ssh::DirectTcpip to{std::move(host), port, peer.address().to_string(), peer.port()};
  // Named first (see runtime.hpp on GCC 12 and co_await).
  auto opening = transport->open_direct_tcpip(std::move(to), splice);
  co_return co_await std::move(opening);
}

awaitable<RelayCounts> relay_bidirectional(tcp::socket& client, ssh::ChannelStream& channel) {
  // The SSH connection's thread moves the bytes itself: a piece read from
  // either side is written to the other on that thread, so a bulk stream
  // costs no hand-off between threads per piece.
  // The socket leaves our reactor, which would otherwise wake for every
  // change of its readiness with nobody waiting.
  if (client.is_open()) channel.splice(client.release());
  auto splicing = channel.spliced();  // named first (see runtime.hpp)
  auto counts = co_await std::move(splicing);
  co_return RelayCounts{counts.to_channel, counts.to_socket};
}

std::string peer_text(const tcp::endpoint& peer) { return fmt::format("{}:{}", peer.address().to_string(), peer.port()); }

}  // namespace pelorix::forward

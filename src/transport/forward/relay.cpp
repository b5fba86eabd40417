#include "transport/forward/relay.hpp"

#include <string_view>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace pelorix::forward {

awaitable<std::shared_ptr<ssh::Channel>> open_forward_channel(const SshTransportSource& source, std::string host,
                                                              std::uint16_t port, const tcp::endpoint& peer,
                                                              tcp::socket* splice) {
  auto transport = source();
  ssh::DirectTcpip to{std::move(host), port, peer.address().to_string(), peer.port()};
  co_return co_await transport->open_direct_tcpip(std::move(to), splice);
}

namespace {

// What a channel that ended before it took the socket still holds goes to
// the client here, then our FIN.
awaitable<RelayCounts> deliver_rest(tcp::socket& client, ssh::ChannelStream& channel) {
  constexpr std::size_t kStep = 64u << 10;
  RelayCounts counts;
  for (;;) {
    std::string_view piece = co_await channel.read_piece(kStep);
    if (piece.empty()) break;
    co_await asio::async_write(client, asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
    counts.to_client += piece.size();
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  co_return counts;
}

}  // namespace

awaitable<RelayCounts> relay_bidirectional(tcp::socket& client, ssh::ChannelStream& channel) {
  // The SSH connection's thread moves the bytes itself: a piece read from
  // either side is written to the other on that thread, so a bulk stream
  // costs no hand-off between threads per piece.
  // The socket leaves our reactor, which would otherwise wake for every
  // change of its readiness with nobody waiting.
  if (client.is_open()) {
    boost::system::error_code ec;
    const auto protocol = client.local_endpoint(ec).protocol();
    const int fd = client.release();
    if (!channel.splice(fd)) {
      // A server that spoke and closed while a SOCKS reply was written.
      client.assign(protocol, fd);
      co_return co_await deliver_rest(client, channel);
    }
  }
  auto counts = co_await channel.spliced();
  co_return RelayCounts{counts.to_channel, counts.to_socket};
}

std::string peer_text(const tcp::endpoint& peer) { return fmt::format("{}:{}", peer.address().to_string(), peer.port()); }

}  // namespace pelorix::forward

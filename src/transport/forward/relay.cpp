#include "transport/forward/relay.hpp"

#include <array>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace pelorix::forward {
namespace {

constexpr std::size_t kRelayStep = 8192;

awaitable<void> client_to_channel(tcp::socket& client, ssh::ChannelStream& channel, std::uint64_t& moved) {
  std::array<std::uint8_t, kRelayStep> buf{};
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      channel.shutdown_send();
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    co_await channel.write(std::span<const std::uint8_t>(buf.data(), n));
    moved += n;
  }
}

awaitable<void> channel_to_client(ssh::ChannelStream& channel, tcp::socket& client, std::uint64_t& moved) {
  std::array<std::uint8_t, kRelayStep> buf{};
  for (;;) {
    std::size_t n = co_await channel.read_some(buf);
    if (n == 0) {
      // Nothing is buffered on our side of a socket write: all of it was
      // written before, so the FIN can follow at once.
      client.shutdown(tcp::socket::shutdown_send);
      co_return;
    }
    co_await asio::async_write(client, asio::buffer(buf.data(), n), asio::use_awaitable);
    moved += n;
  }
}

}  // namespace

awaitable<std::shared_ptr<ssh::Channel>> open_forward_channel(const SshTransportSource& source, std::string host,
                                                              std::uint16_t port, const tcp::endpoint& peer) {
  auto transport = source();
  ssh::DirectTcpip to{std::move(host), port, peer.address().to_string(), peer.port()};
  // Named first (see runtime.hpp on GCC 12 and co_await).
  auto opening = transport->open_direct_tcpip(std::move(to));
  co_return co_await std::move(opening);
}

awaitable<RelayCounts> relay_bidirectional(tcp::socket& client, ssh::ChannelStream& channel) {
  using asio::experimental::awaitable_operators::operator&&;
  RelayCounts counts;
  // Both directions advance in this one task; the first error cancels the
  // other direction and is rethrown here.
  auto up = client_to_channel(client, channel, counts.to_channel);
  auto down = channel_to_client(channel, client, counts.to_client);
  auto both = std::move(up) && std::move(down);
  co_await std::move(both);
  co_return counts;
}

std::string peer_text(const tcp::endpoint& peer) { return fmt::format("{}:{}", peer.address().to_string(), peer.port()); }

}  // namespace pelorix::forward

#include "transport/forward/relay.hpp"

#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace pelorix::forward {
namespace {

// Bytes per socket read, and per channel piece written to the socket.
constexpr std::size_t kRelayStep = 64u << 10;
// Pieces one direction moves in a row without waiting before it lets the
// other tasks of its thread run: a bulk stream must not starve them.
constexpr int kImmediateRounds = 16;

// The sockets are read and written at once and the reactor is asked only
// when a call would block: a completion posted per piece costs a trip
// through the scheduler (often a wake-up of another thread) for data that
// was already there.
class Turns {
 public:
  // After each piece moved without waiting.
  awaitable<void> moved() {
    if (++row_ < kImmediateRounds) co_return;
    row_ = 0;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  // Waits until `client` is ready for `what`.
  awaitable<void> wait(tcp::socket& client, tcp::socket::wait_type what) {
    row_ = 0;
    co_await client.async_wait(what, asio::use_awaitable);
  }

 private:
  int row_ = 0;
};

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

awaitable<void> client_to_channel(tcp::socket& client, ssh::ChannelStream& channel, std::uint64_t& moved) {
  std::vector<std::uint8_t> buf(kRelayStep);
  Turns turns;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = client.read_some(asio::buffer(buf), ec);
    if (would_block(ec)) {
      co_await turns.wait(client, tcp::socket::wait_read);
      continue;
    }
    if (ec == asio::error::eof) {
      channel.shutdown_send();
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    co_await channel.write(std::span<const std::uint8_t>(buf.data(), n));
    moved += n;
    co_await turns.moved();
  }
}

awaitable<void> channel_to_client(ssh::ChannelStream& channel, tcp::socket& client, std::uint64_t& moved) {
  Turns turns;
  for (;;) {
    auto reading = channel.read_piece(kRelayStep);  // named first (see runtime.hpp)
    std::string_view piece = co_await std::move(reading);
    if (piece.empty()) {
      // Nothing is buffered on our side of a socket write: all of it was
      // written before, so the FIN can follow at once.
      client.shutdown(tcp::socket::shutdown_send);
      co_return;
    }
    // All of the piece goes before the next read, which would replace it.
    while (!piece.empty()) {
      boost::system::error_code ec;
      std::size_t n = client.write_some(asio::buffer(piece.data(), piece.size()), ec);
      if (would_block(ec)) {
        co_await turns.wait(client, tcp::socket::wait_write);
        continue;
      }
      if (ec) throw boost::system::system_error(ec);
      piece.remove_prefix(n);
      moved += n;
    }
    co_await turns.moved();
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
  client.non_blocking(true);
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

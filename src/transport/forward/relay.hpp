// The byte relay between a forwarded client's TCP connection and its
// "direct-tcpip" channel, and the opening of that channel on the session's
// current SSH transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime.hpp"
#include "transport/ssh/channel_stream.hpp"
#include "transport/ssh/ssh_transport.hpp"

namespace pelorix::forward {

using tcp = asio::ip::tcp;

// The SSH transport a forward's session has now, asked anew for each
// connection so that a forward outlives a reconnection. Throws AppError
// when the session has none (any more).
using SshTransportSource = std::function<std::shared_ptr<ssh::SshTransport>()>;

// Bytes moved: client to channel, channel to client.
struct RelayCounts {
  std::uint64_t to_channel = 0;
  std::uint64_t to_client = 0;
};

// Opens a "direct-tcpip" channel to host:port with `peer` as originator.
// The host goes to the SSH server as given, never resolved here. AppError
// from the source or from the open. With `splice`, the client goes with
// the open (ssh::SshTransport::open_direct_tcpip) and its bytes move from
// the server's confirmation on.
awaitable<std::shared_ptr<ssh::Channel>> open_forward_channel(const SshTransportSource& source, std::string host,
                                                              std::uint16_t port, const tcp::endpoint& peer,
                                                              tcp::socket* splice = nullptr);

// Moves bytes both ways, on the SSH connection's thread, which takes
// `client`'s descriptor over (`client` is left closed; it may have gone
// with the channel's open already), writing all it
// read before it reads again. One side's end of stream becomes the other
// side's (a FIN, or the channel's EOF) and the other direction goes on.
// Returns when both directions have ended; the first error of either ends
// the relay with that error (AppError).
awaitable<RelayCounts> relay_bidirectional(tcp::socket& client, ssh::ChannelStream& channel);

// "IP:port", as log records name a client.
std::string peer_text(const tcp::endpoint& peer);

}  // namespace pelorix::forward

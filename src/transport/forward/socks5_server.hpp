// The server side of SOCKS5 on a dynamic forward's port: no authentication,
// CONNECT only, IPv4, domain-name and IPv6 destinations. Every refusal is
// one fixed reply (or none) and the closing of the connection; why it was
// refused goes only to the debug log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime.hpp"
#include "transport/forward/relay.hpp"

namespace pelorix::forward {

// Reply codes sent after the request.
enum class Socks5Reply : std::uint8_t {
  Succeeded = 0x00,
  ConnectionRefused = 0x05,  // the channel could not be opened
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,  // also any other failure reading the address or port
};

// Always 10 bytes: VER 05, the code, RSV 00, ATYP 01, bound address and
// port all zero.
std::array<std::uint8_t, 10> socks5_reply(Socks5Reply code);

// The destination a client asked for: dotted IPv4, the domain name's bytes
// unchanged (valid UTF-8, not resolved here), or IPv6 text without brackets.
struct Socks5Destination {
  std::string host;
  std::uint16_t port = 0;
};

// What the greeting and the request came to: the destination, or the text
// of why the client was turned away.
struct Socks5Request {
  std::optional<Socks5Destination> destination;
  std::string error;
};

// Reads the greeting and the request from `client`, answering the method
// choice and every refusal itself; each read takes exactly its bytes and a
// stream that ends early fails it with "early eof".
awaitable<Socks5Request> socks5_read_request(tcp::socket& client);

// How long a client may take from its connect to the end of its request.
inline constexpr std::chrono::seconds kSocks5HandshakeLimit{30};

// One client of a dynamic forward from its greeting to the end of its relay.
// Returns why it ended early (empty after a normal end), also a handshake
// not done within kSocks5HandshakeLimit; logs nothing.
awaitable<std::string> socks5_serve(tcp::socket& client, const tcp::endpoint& peer, const SshTransportSource& source);

}  // namespace pelorix::forward

// The byte stream an SSH connection runs over: a TCP connection to the
// server, made directly or through a SOCKS5 or HTTP CONNECT proxy as the
// asset's `proxy` option says. Everything here runs on the caller's
// executor and ends when the caller's deadline cancels it: names are looked
// up on the lookup threads (base/name_lookup.hpp), which let go of a caller
// at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime.hpp"

namespace pelorix::ssh {

using tcp = asio::ip::tcp;

enum class ProxyKind : std::uint8_t { Direct, Socks5, HttpConnect };

struct ProxyRoute {
  ProxyKind kind = ProxyKind::Direct;
  std::string address;  // "name:port" of the proxy, prefixes and trailing "/" removed
};

// Reads the proxy option: "socks5://" and "http://" (exact, case-sensitive)
// pick a proxy; absent or any other text means a direct connection.
ProxyRoute choose_route(const std::optional<std::string>& proxy);

// Resolves `host` (an IP literal is used as is) and tries the addresses in
// the order returned until one connects. Throws boost::system::system_error.
awaitable<tcp::socket> connect_tcp(const std::string& host, std::uint16_t port);

// Splits "name:port" or "[v6]:port". Throws AppError(Ssh) without a port.
std::pair<std::string, std::uint16_t> split_host_port(const std::string& address);

// Opens the stream to (host, port) along the route the option picks. On
// return the socket's next byte is the server's first SSH byte. Throws
// AppError: Ssh for connection and proxy failures (with the proxy's own
// prefix), Io for a failed write or read of the HTTP CONNECT exchange.
awaitable<tcp::socket> open_ssh_stream(const std::string& host, std::uint16_t port,
                                       const std::optional<std::string>& proxy);

}  // namespace pelorix::ssh

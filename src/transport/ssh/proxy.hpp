// The two proxy exchanges run on an already connected socket: SOCKS5
// CONNECT without authentication, and HTTP CONNECT. Both read the proxy's
// reply exactly to its end, so every later byte stays for SSH.
#pragma once

#include <cstdint>
#include <string>

#include "transport/ssh/stream.hpp"

namespace pelorix::ssh {

// Asks the SOCKS5 proxy on `sock` for a tunnel to (host, port). A host that
// is not an IP literal goes as a domain name for the proxy to resolve.
// Throws std::runtime_error or system_error with the failure's text.
awaitable<void> socks5_connect(tcp::socket& sock, const std::string& host, std::uint16_t port);

// Asks the HTTP proxy on `sock` for a tunnel to (host, port) and consumes
// its reply up to the end of the headers (at most 8 KiB). Throws AppError:
// Io when writing or reading fails, Ssh "HTTP CONNECT 被代理拒绝: {}" with
// the status line (as peer_text shows it) unless it starts "HTTP/1.1 200"
// or "HTTP/1.0 200".
awaitable<void> http_connect(tcp::socket& sock, const std::string& host, std::uint16_t port);

}  // namespace pelorix::ssh

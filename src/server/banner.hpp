// The warning shown when the server listens where other machines can reach
// it: the full service has no login of its own.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace pelorix {

// Loopback means 127.0.0.0/8 or exactly ::1 (not ::ffff:127.x).
bool is_loopback_listen(const boost::asio::ip::address& address);

// Logs the WARN line and writes the framed block on standard error unless
// the address is loopback. Never fails.
void log_boot_banner(const boost::asio::ip::tcp::endpoint& listen, bool sync_only);

}  // namespace pelorix

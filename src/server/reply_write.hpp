// Writing to a client that may stop reading. Every write of a reply is
// bounded by the reply's time limits (no byte taken for the stall limit,
// or a pace below the floor, closes the connection: server/http_limits.hpp),
// and while a reply is being written the connection counts as waiting on
// its peer since the reply began, so that the shedding of connections
// (server/connection_set.hpp) may pick it when descriptors run short, as
// it would a client that has sent half a header as long.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/buffer.hpp>

#include "base/runtime.hpp"
#include "server/http_connection.hpp"
#include "server/http_limits.hpp"

namespace pelorix {

// The limits of one reply, from its first byte to its last.
class ReplyClock {
 public:
  explicit ReplyClock(const HttpLimits& limits)
      : limits_(limits), began_(std::chrono::steady_clock::now()), began_ns_(steady_ns()) {}

  // Marks `conn` as waiting on its client, since the reply began.
  PeerWait waiting(HttpConnection& conn) const { return PeerWait(conn, began_ns_); }
  // Sets the deadline of the stream's next write.
  void arm(boost::beast::tcp_stream& stream) const;
  void moved(std::size_t bytes) { sent_ += bytes; }

 private:
  const HttpLimits& limits_;
  std::chrono::steady_clock::time_point began_;
  std::int64_t began_ns_;
  std::uint64_t sent_ = 0;
};

// Writes all of `pieces` within the clock's limits. False when the
// connection failed, timed out (the socket is then closed) or was cut.
awaitable<bool> write_within(HttpConnection& conn, ReplyClock& clock, std::span<const asio::const_buffer> pieces);

}  // namespace pelorix

/*
 * Sends a reply piece by piece, giving each partial write a fresh deadline worked out from the
 * start time and the bytes sent so far.
 */
#include "server/reply_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace pelorix {

void ReplyClock::arm(boost::beast::tcp_stream& stream) const {
  stream.expires_at(transfer_deadline(limits_, began_, sent_));
}

awaitable<bool> write_within(HttpConnection& conn, ReplyClock& clock, std::span<const asio::const_buffer> pieces) {
  boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(pieces);
  bool ok = true;
  while (ok && boost::beast::buffer_bytes(rest) > 0) {
    auto wait = clock.waiting(conn);
    clock.arm(conn.stream);
    auto [ec, n] = co_await conn.stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    // Bytes that went out count even when the same write reports an error.
    rest.consume(n);
    clock.moved(n);
    ok = !ec;
  }
  // Clears the deadline so it cannot end a later operation on this stream.
  conn.stream.expires_never();
  co_return ok;
}

}  // namespace pelorix

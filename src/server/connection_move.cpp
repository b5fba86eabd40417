/*
 * Carries a socket from one event loop to another by releasing its descriptor and wrapping it in a
 * new connection.
 */
#include "server/connection_move.hpp"

#include <unistd.h>

#include <boost/asio/strand.hpp>

namespace pelorix {

std::shared_ptr<HttpConnection> move_connection(HttpConnection& conn, boost::asio::io_context& loop) {
  using tcp = boost::asio::ip::tcp;
  auto& socket = conn.stream.socket();
  boost::system::error_code ec;
  // Read before the release, since the new socket needs the protocol and the old one can no longer
  // tell it.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return nullptr;
  // Until the successor's socket takes it, the descriptor belongs to this function, hence the
  // close below.
  const int fd = socket.release(ec);
  if (ec) return nullptr;
  std::shared_ptr<HttpConnection> successor;
  try {
    successor = std::make_shared<HttpConnection>(tcp::socket(boost::asio::make_strand(loop), protocol, fd));
  } catch (const boost::system::system_error&) {
    ::close(fd);  // the other reactor refused it: the connection ends
    return nullptr;
  }
  successor->buffer = std::move(conn.buffer);
  successor->first = false;
  successor->dispatched = true;
  successor->waiting_since = 0;
  conn.moved = true;
  return successor;
}

}  // namespace pelorix

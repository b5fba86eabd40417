/*
 * Ends a connection's waits from its strand, marking it closing first so that whatever wakes finds
 * the mark set.
 */
#include "server/http_connection.hpp"

namespace pelorix {

void HttpConnection::cut(bool release) {
  closing = true;
  cut_notice.raise();
  boost::system::error_code ignored;
  auto& socket = stream.socket();
  if (release) {
    socket.close(ignored);
    return;
  }
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
  socket.cancel(ignored);
}

}  // namespace pelorix

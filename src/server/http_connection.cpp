#include "server/http_connection.hpp"

#include <algorithm>

#include <sodium.h>

namespace pelorix {

void wipe_spent(ReadBuffer& buffer) noexcept {
  // Asking for all the room there is moves the unparsed bytes to the front
  // and hands back everything after them, the spent bytes included.
  const std::size_t room = std::min(buffer.capacity(), buffer.max_size()) - buffer.size();
  if (room == 0) return;
  auto rest = buffer.prepare(room);
  sodium_memzero(rest.data(), rest.size());
}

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

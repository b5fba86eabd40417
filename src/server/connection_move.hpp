// Moving a kept-alive connection, between two requests, to another
// connection loop (base/io_loops.hpp): the one a command asked for, where
// the terminal it types into is pumped, so a keystroke and its echo share
// one thread.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "server/http_connection.hpp"

namespace pelorix {

// The socket leaves its loop's reactor and joins `loop`'s in a successor
// that carries on where `conn` stopped: the bytes already read of a next
// request go with it, and it starts as a later request (no first-request
// deadline) that is not waiting on its peer yet. `conn` is marked moved.
// None (and `conn` untouched, or its socket closed when `loop` refused it)
// when the socket cannot be moved.
std::shared_ptr<HttpConnection> move_connection(HttpConnection& conn, boost::asio::io_context& loop);

}  // namespace pelorix

// One HTTP connection as the front door keeps it between the steps of its
// requests: the stream, what was read of it and not parsed yet, and the
// marks that the stop and the shedding of connections read (they run on
// other threads and reach the connection through its strand).
//
// A connection is either waiting on its peer (for a next request, a
// header, a body) or serving a dispatched request. Only a waiting one may
// be cut: a stop or a shortage of descriptors never ends a request whose
// command runs or whose reply is being written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/async_event.hpp"

namespace pelorix {

// The largest request header, and the largest piece of a body's framing
// that must be held whole (a chunk's size line, the trailer section).
inline constexpr std::size_t kHeadLimit = 64 * 1024;

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct HttpConnection {
  explicit HttpConnection(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}

  boost::beast::tcp_stream stream;
  // Read from the socket and not parsed yet; touched on the strand only.
  // Bounded, so a framing piece that outgrows kHeadLimit fails its read.
  boost::beast::flat_buffer buffer{kHeadLimit};
  // Steady-clock nanoseconds since it began waiting on its peer (for its
  // next request, its header, or the next piece of a body); 0 while it
  // works on a request, waits for room in the body budget, or writes.
  // Written on the connection's strand; read by the accept loop to choose
  // what to close.
  std::atomic<std::int64_t> waiting_since{steady_ns()};
  std::atomic<bool> shedding{false};  // picked to be closed
  // Raised when the connection is cut, for waits that no socket operation
  // ends (room in the body budget).
  AsyncEvent cut_notice;
  // Touched only on the connection's strand. `dispatched`: its request has
  // been read whole and handed to its route (or its staging transfer has
  // begun sending). `closing`: it was cut while waiting.
  bool dispatched = false;
  bool closing = false;
  bool upgraded = false;
  // Set before its task starts. `first`: no request has been read yet.
  // `moved`: handed to a successor on another loop.
  bool first = true;
  bool moved = false;

  // On the strand: ends every read and the budget wait at once and marks
  // it closing. `release` closes the socket (its descriptor is wanted);
  // otherwise only its reading side is shut, so that every later read ends
  // at once too (cancelling alone could miss a read that starts between
  // two steps) and the task can still drop what the peer sent before it
  // closes.
  void cut(bool release);
};

// Marks the connection as waiting on its peer while it lives.
class PeerWait {
 public:
  explicit PeerWait(HttpConnection& conn) : since_(conn.waiting_since) { since_ = steady_ns(); }
  ~PeerWait() { since_ = 0; }
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

 private:
  std::atomic<std::int64_t>& since_;
};

}  // namespace pelorix

// One HTTP connection as the front door keeps it between the steps of its
// requests: the stream, what was read of it and not parsed yet, and the
// marks that the stop and the shedding of connections read (they run on
// other threads and reach the connection through its strand).
//
// A connection is waiting on its peer (for a next request, a header, a
// body, or to take the bytes of its reply; held back for room in a budget
// counts the same) or working on a dispatched request (its command
// running). A shortage of descriptors cuts only waiting ones, longest
// waiting first. A stop cuts
// at once those whose request has not been dispatched; the rest have the
// stop's grace, after which a running command is cancelled and answered
// with the stop error, and everything else is closed (http_server.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/async_event.hpp"
#include "base/wiping_allocator.hpp"

namespace pelorix {

// The largest request header, and the largest piece of a body's framing
// that must be held whole (a chunk's size line, the trailer section).
inline constexpr std::size_t kHeadLimit = 64 * 1024;

// What a connection read and has not parsed yet. A request's bytes hold the
// secrets of its body (a master password, a key), so the storage is wiped
// when it is freed or outgrown, and its spent bytes after each request.
using ReadBuffer = boost::beast::basic_flat_buffer<WipingAllocator<char>>;

// Zeroes what `buffer` holds beyond its unparsed bytes: once a request is
// parsed, the bytes it came in stay in the storage until overwritten.
void wipe_spent(ReadBuffer& buffer) noexcept;

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct HttpConnection {
  explicit HttpConnection(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}

  boost::beast::tcp_stream stream;
  // Read from the socket and not parsed yet; touched on the strand only.
  // Bounded, so a framing piece that outgrows kHeadLimit fails its read.
  ReadBuffer buffer{kHeadLimit};
  // Steady-clock nanoseconds since it began waiting on its peer (for its
  // next request, its header, the next piece of a body, or since its reply
  // began to be written), or since it began to wait for room in a budget (it can be
  // closed as well then: its client has nothing of its answer yet); 0 while
  // it works on a request.
  // Written on the connection's strand; read by the accept loop to choose
  // what to close.
  // A connection whose task has not begun to read is not waiting yet: its
  // client may have sent its whole request already.
  std::atomic<std::int64_t> waiting_since{0};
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
  // Its request is a command being run (/rpc, /sync/rpc); `version` is that
  // request's HTTP version, for the stop error written in its place when
  // the command outlasts the stop (see http_server.cpp).
  bool in_call = false;
  unsigned version = 11;
  // Cancels what the connection's task awaits: the stop's end of a command
  // that outlasts the grace. Emitted on the strand only.
  boost::asio::cancellation_signal stop_signal;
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

// Marks the connection as waiting on its peer while it lives: since now, or
// since `since` (steady_ns()) for a wait that began earlier, such as a
// reply's, which waits on its client from its first byte to its last.
class PeerWait {
 public:
  explicit PeerWait(HttpConnection& conn, std::int64_t since = steady_ns()) : since_(conn.waiting_since) {
    since_ = since;
  }
  ~PeerWait() { since_ = 0; }
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

 private:
  std::atomic<std::int64_t>& since_;
};

}  // namespace pelorix

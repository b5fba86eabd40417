// The coroutine type every asynchronous call returns, the short name for
// Asio that goes with it, and the token for awaiting an operation whose
// failure is a value to look at rather than an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelorix {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// `auto [ec, n] = co_await socket.async_read_some(buffer, kTuple);`
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace pelorix

// GCC 12 takes a large coroutine's frame for a mismatched allocation: it
// inlines Asio's frame allocator (aligned_alloc) into the coroutine's start
// but not the frame's own operator delete, which frees the same way, and
// reports the pair (-Wmismatched-new-delete). Around the definition of a
// coroutine it reports, these two keep that one report out; a real mismatch
// is still caught by AddressSanitizer's alloc-dealloc check.
#define PELORIX_FRAME_ALLOCATOR_REPORT_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define PELORIX_FRAME_ALLOCATOR_REPORT_ON _Pragma("GCC diagnostic pop")

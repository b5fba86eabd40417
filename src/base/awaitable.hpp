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

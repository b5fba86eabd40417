// The coroutine type every asynchronous call returns, and the short name
// for Asio that goes with it.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace pelorix {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

}  // namespace pelorix

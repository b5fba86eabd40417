#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace pelorix {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

asio::thread_pool& remote_pool() {
  // Sized for many slow peers at once: each call mostly sleeps on a socket.
  static asio::thread_pool pool(32);
  return pool;
}

asio::thread_pool& cpu_pool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace pelorix

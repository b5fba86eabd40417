#include "base/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

namespace pelorix {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {

// Threads the remote-calls pool starts with; more are attached as seats
// are taken (see RemoteSeat).
constexpr unsigned kRemoteThreadsFirst = 8;

std::mutex remote_mu;
unsigned remote_threads = 0;  // guarded by remote_mu
unsigned remote_seats = 0;    // guarded by remote_mu

}  // namespace

asio::thread_pool& remote_pool() {
  static asio::thread_pool pool([] {
    std::lock_guard lock(remote_mu);
    remote_threads = kRemoteThreadsFirst;
    return kRemoteThreadsFirst;
  }());
  return pool;
}

asio::thread_pool& cpu_pool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

RemoteSeat::RemoteSeat() {
  auto& pool = remote_pool();
  std::lock_guard lock(remote_mu);
  if (++remote_seats > remote_threads && remote_threads < kRemoteThreadsMax) {
    ++remote_threads;
    // An attached thread serves the pool until the process ends.
    std::thread([&pool] { pool.attach(); }).detach();
  }
}

RemoteSeat::~RemoteSeat() {
  if (!held_) return;
  std::lock_guard lock(remote_mu);
  --remote_seats;
}

}  // namespace pelorix

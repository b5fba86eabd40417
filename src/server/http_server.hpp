// The HTTP listener: accepts connections, reads each request's header,
// routes it (the full service's table or the sync-only one), and stops
// gracefully: no new connections, idle ones closed, requests in progress
// answered first. Upgraded WebSockets leave its bookkeeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_loops.hpp"
#include "base/runtime.hpp"
#include "server/server_state.hpp"

namespace pelorix {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Connections are served on `io`, or spread over `loops` when given
  // (base/io_loops.hpp); the accept loop runs on `io`.
  HttpServer(asio::io_context& io, std::shared_ptr<ServerState> state, IoLoops* loops = nullptr);

  // Binds and listens; throws boost::system::system_error.
  void bind(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const;

  // Serves until `stop()` and until every HTTP connection has ended.
  awaitable<void> serve();
  // Starts the graceful stop; safe from any thread, idempotent.
  void stop();

 private:
  struct Connection;
  awaitable<void> accept_loop();
  // Starts the task that serves `conn` on its own strand.
  void start_serving(std::shared_ptr<Connection> conn);
  awaitable<void> serve_connection(std::shared_ptr<Connection> conn);
  // Hands `conn`, between two requests, to a successor served on `loop`;
  // false (and `conn` untouched) when its socket cannot be moved.
  bool move_connection(Connection& conn, asio::io_context& loop);
  void forget(const std::shared_ptr<Connection>& conn);
  // Closes up to `count` connections that wait for a request, longest
  // waiting first, never `keep`; returns how many it picked. Accept loop only.
  std::size_t shed_waiting(std::size_t count, const Connection* keep);

  asio::io_context& io_;
  IoLoops* loops_;
  std::shared_ptr<ServerState> state_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::atomic<int> active_{0};
  const std::size_t connection_cap_;  // HTTP connections before waiting ones are shed
  std::chrono::steady_clock::time_point last_shed_log_{};  // accept loop only
};

}  // namespace pelorix

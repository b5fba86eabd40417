// The HTTP listener: accepts connections and serves each with a short
// loop (read a request's header, answer it, keep the connection alive),
// and stops within a bounded grace: no new connections, those whose
// request has not been dispatched closed at once, dispatched requests
// answered first for as long as the grace lasts. Then every command still
// running is cancelled and answered with the stop error, every other
// connection closed, and a second later serving ends whatever is left.
// Upgraded WebSockets leave its bookkeeping.
//
// The steps live beside it: request_head (reading and checking a header),
// http_routes (routes, refusals and handlers), request_body (a body and the
// body budget), blob_transfer (staging streams), connection_set (the open
// connections, the stop's cut and the shedding) and connection_move.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_loops.hpp"
#include "base/runtime.hpp"
#include "server/connection_set.hpp"
#include "server/http_limits.hpp"
#include "server/http_types.hpp"
#include "server/app_state.hpp"

namespace pelorix {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Connections are served on `io`, or spread over `loops` when given
  // (base/io_loops.hpp); the accept loop runs on `io`.
  HttpServer(asio::io_context& io, std::shared_ptr<AppState> state, IoLoops* loops = nullptr,
             HttpLimits limits = {});

  // Binds and listens; throws boost::system::system_error.
  void bind(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const;

  // Serves until `stop()` and until every HTTP connection has ended, or
  // the stop's grace (HttpLimits::stop_grace) and a second after it are
  // over. `at_cut` runs when the grace is over and commands are cut (to
  // end what they wait on elsewhere).
  awaitable<void> serve(std::function<void()> at_cut = {});
  // Starts the graceful stop; safe from any thread, idempotent.
  void stop();

 private:
  awaitable<void> accept_loop();
  // Starts the task that serves `conn` on its own strand.
  void start_serving(std::shared_ptr<HttpConnection> conn);
  awaitable<void> serve_connection(std::shared_ptr<HttpConnection> conn);
  // Hands `conn` over to a task on `loop`; false when it stays here.
  bool move_to(HttpConnection& conn, asio::io_context& loop);
  // The grace is over: commands are cancelled, everything else closed.
  void cut_calls();
  // The cut's settling time is over: whatever is left is closed.
  void abandon();

  asio::io_context& io_;
  IoLoops* loops_;
  std::shared_ptr<AppState> state_;
  const HttpLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  ConnectionSet connections_;
  std::atomic<int> active_{0};
  std::atomic<std::int64_t> stop_began_{0};  // steady_ns() of stop()
};

}  // namespace pelorix

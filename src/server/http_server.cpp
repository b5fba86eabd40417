#include "server/http_server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

#include "base/crash.hpp"
#include "base/heap_return.hpp"
#include "base/log.hpp"
#include "server/browser_boundary.hpp"
#include "server/connection_move.hpp"
#include "server/http_routes.hpp"
#include "server/hub_socket.hpp"
#include "server/reply_room.hpp"
#include "server/reply_write.hpp"
#include "server/request_head.hpp"
#include "server/rpc.hpp"

namespace pelorix {
namespace {

using tcp = asio::ip::tcp;

// An accept that finds no descriptor left sheds this many waiting
// connections, then pauses a little before the next try.
constexpr std::size_t kShedBatch = 16;
constexpr auto kShedPause = std::chrono::milliseconds(10);

// After the grace, cancelled commands get this long to answer with the
// stop error before the rest of the connections are closed unanswered.
constexpr auto kCutSettle = std::chrono::seconds(1);

// Reads and drops what the peer sent that will not be served (at most a
// request header's worth), so that closing the socket ends the connection
// in order: a close with unread bytes resets it instead.
void discard_unread(tcp::socket& socket) {
  std::array<char, 4096> scratch;
  boost::system::error_code ec;
  for (std::size_t dropped = 0; dropped < kHeadLimit;) {
    std::size_t ready = socket.available(ec);
    if (ec || ready == 0) return;
    dropped += socket.read_some(asio::buffer(scratch), ec);  // returns at once: bytes are there
    if (ec) return;
  }
}

void shut_sending(HttpConnection& conn) {
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A connection that ends after a reply: the peer may still be sending
// (the rest of a body we did not read, a next request) and would meet a
// reset, losing the reply, if the socket closed on unread bytes. What it
// sends is dropped until it closes or `linger` has passed, unless the
// stop has begun. Meanwhile the connection waits on its peer: it is no
// longer dispatched before `stopping` is looked at, so a stop that comes
// later cuts it, and so may a shortage of descriptors.
awaitable<void> linger_and_close(HttpConnection& conn, std::chrono::milliseconds linger,
                                 const std::atomic<bool>& stopping) {
  shut_sending(conn);
  conn.dispatched = false;
  if (stopping.load() || conn.closing) co_return;
  conn.buffer.clear();
  PeerWait wait(conn);
  conn.stream.expires_after(linger);
  for (;;) {
    auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(16 * 1024), kTuple);
    if (ec) co_return;
    conn.buffer.clear();
  }
}

// Writes `res`, its head and body in one gather write, within the reply
// limits. Answers whether the connection carries another request; when it
// does not, it lingers.
awaitable<bool> send_reply(HttpConnection& conn, const HttpResponse& res, const HttpLimits& limits,
                           const std::atomic<bool>& stopping) {
  const std::string head = response_head(res);
  const std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(res.body())};
  ReplyClock clock(limits);
  const bool written = co_await write_within(conn, clock, wire);
  if (written && res.keep_alive()) co_return true;
  if (!written) {
    shut_sending(conn);
  } else {
    co_await linger_and_close(conn, limits.linger, stopping);
  }
  co_return false;
}

bool is_cancellation(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A command that outlasted the stop's cancellation: its task is still in
// it and cannot answer, so the stop error is written in its place, as far
// as the socket takes it at once (the connection had nothing else queued).
void write_stop_error(HttpConnection& conn) {
  auto res = http_json_response(json{{"ok", false}, {"error", error_to_rpc_body(stop_cut_error())}});
  res.version(conn.version);
  res.keep_alive(false);
  const std::string wire = response_head(res) + res.body();
  auto& socket = conn.stream.socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(wire), ec);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// What the reply to a request takes from it, noted before its header is
// handed on with its parser.
struct ReplyShape {
  unsigned version;
  bool keep_alive;
  bool head;
};

void fit_reply(HttpResponse& res, const ReplyShape& shape) {
  res.version(shape.version);
  res.keep_alive(shape.keep_alive);
  if (shape.head) {
    auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, std::shared_ptr<AppState> state, IoLoops* loops, HttpLimits limits)
    : io_(io), loops_(loops), state_(std::move(state)), limits_(limits), acceptor_(asio::make_strand(io)) {}

void HttpServer::bind(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_.local_endpoint(); }

awaitable<void> HttpServer::serve(std::function<void()> at_cut) {
  // The loop runs on the acceptor's strand, where stop() closes it: an
  // accept begun on another thread could meet the close half way.
  co_await asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::use_awaitable);
  // Draining: until every HTTP connection task has ended, or the grace and
  // the cut's settling time are over.
  std::int64_t began = 0;
  stop_began_.compare_exchange_strong(began, steady_ns());
  const auto grace_over = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stop_began_.load())) +
                          limits_.stop_grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool cut = false; active_.load() > 0;) {
    const auto now = std::chrono::steady_clock::now();
    if (!cut && now >= grace_over) {
      cut = true;
      cut_calls();
      if (at_cut) at_cut();
    }
    if (now >= grace_over + kCutSettle) {
      abandon();
      // A moment for the closes posted to the connections' loops.
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(kTuple);
      break;
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kTuple);
  }
}

void HttpServer::cut_calls() {
  log_warn("server", "停止的宽限期已过，中止仍在进行的请求", {{"open", std::to_string(active_.load())}});
  state_->calls_cut = true;
  connections_.for_each([](HttpConnection& conn) {
    if (conn.in_call) {
      conn.stop_signal.emit(asio::cancellation_type::terminal);
    } else {
      conn.cut(true);
    }
  });
}

void HttpServer::abandon() {
  log_warn("server", "仍有请求未结束，不再等待", {{"open", std::to_string(active_.load())}});
  connections_.for_each([](HttpConnection& conn) {
    if (conn.in_call) write_stop_error(conn);
    conn.cut(true);
  });
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  stop_began_ = steady_ns();
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  connections_.cut_undispatched();
}

awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer pause(acceptor_.get_executor());
  std::chrono::steady_clock::time_point last_accept_log{};
  while (!stopping_.load()) {
    auto& home = loops_ ? loops_->next() : io_;
    const auto strand = asio::make_strand(home);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, kTuple);
    if (stopping_.load()) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset) {
        continue;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors: the longest waiting connections make room. When
      // none is waiting yet (the crowd is still being read), the pause is
      // as short, so that a client is not kept a second in the backlog by
      // a crowd that the limits will end.
      const bool starved = out_of_descriptors(ec);
      if (!starved || connections_.shed_waiting(kShedBatch, nullptr) == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!starved || now - last_accept_log >= std::chrono::seconds(10)) {
          last_accept_log = now;
          log_error("server", "accept error: " + ec.message());
        }
      }
      pause.expires_after(starved ? kShedPause : std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto conn = std::make_shared<HttpConnection>(std::move(socket));
    connections_.shed_above_cap(connections_.add(conn), conn.get());
    active_.fetch_add(1);
    start_serving(std::move(conn));
  }
}

void HttpServer::start_serving(std::shared_ptr<HttpConnection> conn) {
  auto ex = conn->stream.get_executor();
  auto slot = conn->stop_signal.slot();
  auto done = [self = shared_from_this(), conn](std::exception_ptr ep) {
    // The stop's cancellation of a command may end the task itself.
    if (ep && !(self->state_->calls_cut.load() && is_cancellation(ep))) write_crash_log(describe_exception(ep));
    if (!conn->upgraded && !conn->moved) {
      // A stop can reach a connection whose loop has not read its first
      // bytes yet.
      if (self->stopping_.load()) discard_unread(conn->stream.socket());
      self->connections_.remove(*conn);
      self->active_.fetch_sub(1);
    }
  };
  asio::co_spawn(ex, serve_connection(conn), asio::bind_cancellation_slot(slot, std::move(done)));
}

// Its successor takes its place in the bookkeeping in one step, so a stop
// or a shedding reaches one of the two: the old one while it works on its
// request (both leave a dispatched connection alone), or the new one. A
// stop that came first is seen by the successor's first look at
// `stopping_`.
bool HttpServer::move_to(HttpConnection& conn, asio::io_context& loop) {
  auto successor = move_connection(conn, loop);
  if (!successor) return false;
  connections_.replace(conn, successor);
  start_serving(std::move(successor));
  return true;
}

awaitable<void> HttpServer::serve_connection(std::shared_ptr<HttpConnection> conn) {
  boost::system::error_code local_ec;
  const bool via_loopback = address_is_loopback(conn->stream.socket().local_endpoint(local_ec).address());
  for (bool first = conn->first;; first = false) {
    conn->dispatched = false;
    conn->waiting_since = steady_ns();
    if (stopping_.load()) co_return;
    auto read = co_await read_request_head(*conn, limits_, first);
    conn->waiting_since = 0;
    if (!read.head) {
      if (read.refusal && !conn->closing) co_await send_reply(*conn, *read.refusal, limits_, stopping_);
      co_return;
    }
    const auto& header = read.head->header();
    const ReplyShape shape{header.version(), read.head->parser->keep_alive(), header.method() == http::verb::head};
    auto plan = plan_route(*state_, via_loopback, *read.head);
    if (plan.websocket()) {
      // The socket now belongs to the hub (which also answers a GET that
      // is not an upgrade) and leaves the graceful stop's bookkeeping:
      // WebSockets are not waited for.
      conn->upgraded = true;
      connections_.remove(*conn);
      active_.fetch_sub(1);
      co_await hub_serve_websocket(state_->hub, std::move(conn->stream), read.head->parser->release());
      co_return;
    }
    RequestReplyRoom room(*conn, state_->reply_budget, limits_.room_wait);
    Answer answer = co_await answer_request(*conn, *state_, limits_, std::move(*read.head), std::move(plan), room);
    if (!answer.response) {
      if (answer.reusable && !stopping_.load()) continue;
      shut_sending(*conn);
      co_return;
    }
    fit_reply(*answer.response, shape);
    co_await room.fit(*answer.response);
    if (answer.body_unread || stopping_.load()) answer.response->keep_alive(false);
    const bool kept = co_await send_reply(*conn, *answer.response, limits_, stopping_);
    room.release();
    const std::size_t served = std::max(answer.body_bytes, answer.response->body().size());
    answer.response.reset();
    return_freed_memory(served);
    wipe_spent(conn->buffer);
    if (!kept) co_return;
    if (auto* loop = loops_ && answer.home.preferred ? loops_->loop_of(*answer.home.preferred) : nullptr;
        loop && loop != loops_->loop_of(conn->stream.get_executor()) && move_to(*conn, *loop)) {
      co_return;
    }
  }
}

}  // namespace pelorix

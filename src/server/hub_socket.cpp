#include "server/hub_socket.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.hpp"
#include "base/log.hpp"

namespace pelorix {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A socket closed for falling behind (past its unsent-byte cap, or given up
// by a producer it held back) gets this long to finish the close handshake;
// a peer that reads nothing never would, so then the connection is cut.
constexpr auto kBehindGrace = std::chrono::seconds(5);
// The close code for a socket that fell behind: 1008, which every common
// client library accepts (some refuse 1013 "try again later" outright).
constexpr auto kBehindCloseCode = websocket::close_code::policy_error;

bool fell_behind(OutboxEnd end) { return end == OutboxEnd::Overflow || end == OutboxEnd::Stalled; }
// Silence from the peer for half of this sends a ping; for all of it, the
// peer is taken for dead and the socket ends.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Browser messages carry nothing the hub uses, so none needs to be large; a
// longer one closes its socket with 1009 (message too big) before more of
// it is buffered.
constexpr std::uint64_t kInboundMessageMax = 1u << 20;
// A refusal of the upgrade is written within this.
constexpr auto kRejectWriteLimit = std::chrono::seconds(30);

// One hub WebSocket. Everything touching the stream runs on its strand: the
// reading loop, the single writer and the wake-ups posted by producers.
class HubConnection : public std::enable_shared_from_this<HubConnection> {
 public:
  // `loop` is the executor the connection was accepted on (its connection
  // loop's, or a strand on it), which the stream's own strand sits on.
  HubConnection(beast::tcp_stream stream, asio::any_io_executor loop)
      : ws_(std::move(stream)), loop_(std::move(loop)), cut_timer_(ws_.get_executor()) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  const asio::any_io_executor& loop() const { return loop_; }

  // The outbox's wake-up: never blocks, and keeps no connection alive on its
  // own. Called from the strand's own thread (a tab's pump runs on the
  // socket's loop) it resumes the writer at once, so an echo is on the
  // socket without a round of the loop; from anywhere else it posts.
  std::function<void()> waker() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        auto ex = self->ws_.get_executor();
        asio::dispatch(ex, [self = std::move(self)] { self->on_wake(); });
      }
    };
  }

  // Forwards the outbox's frames until the peer's side ends, then stops the
  // writer and releases the socket. Call on the strand, once.
  awaitable<void> run(std::shared_ptr<Outbox> outbox) {
    outbox_ = std::move(outbox);
    asio::co_spawn(ws_.get_executor(), write_frames(shared_from_this()), [](std::exception_ptr) {});
    co_await read_until_end();
    outbox_->close(OutboxEnd::Ended);
    cut();
    cut_timer_.cancel();
    // The writer, if it waits, sees the end and returns; resumed from the
    // strand's queue rather than from inside this coroutine.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->resume_writer(); });
  }

 private:
  void on_wake() {
    resume_writer();
    if (!outbox_) return;
    const OutboxEnd end = outbox_->end();
    if (end == OutboxEnd::Shutdown) {
      cut();
    } else if (fell_behind(end) && !cut_armed_) {
      cut_armed_ = true;
      cut_timer_.expires_after(kBehindGrace);
      cut_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->cut();
      });
    }
  }

  // Resumes the writer if it waits for frames. On the strand.
  void resume_writer() {
    if (!writer_wait_) return;
    auto resume = std::move(*writer_wait_);
    writer_wait_.reset();
    std::move(resume)();
  }

  // Closes the TCP socket: pending reads and writes end at once.
  void cut() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Browser messages carry no meaning here; reading only notices the end
  // (close, end of stream, error, or a peer silent past the idle timeout).
  awaitable<void> read_until_end() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) co_return;
      buffer.clear();
    }
  }

  // The socket's only writer. `self` keeps the connection alive until it
  // returns.
  awaitable<void> write_frames(std::shared_ptr<HubConnection> self) {
    for (;;) {
      auto next = outbox_->next();
      if (next.frame) {
        const std::size_t size = next.frame->data.size();
        ws_.binary(next.frame->kind == FrameKind::Binary);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(next.frame->data), kTuple);
        if (ec) {
          // A dead connection: later frames wait for the next socket.
          outbox_->close(OutboxEnd::Ended);
          cut();
          co_return;
        }
        outbox_->written(size);
        continue;
      }
      if (fell_behind(next.end)) {
        co_await ws_.async_close(kBehindCloseCode, kTuple);
        co_return;
      }
      if (next.end != OutboxEnd::Open) co_return;
      // The wait is resumed straight from the wake-up posted to the strand:
      // one trip through the executor's queue per batch of frames, where a
      // cancelled timer's completion took a second one (and woke another
      // thread for it) on every keystroke's echo.
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { writer_wait_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  const asio::any_io_executor loop_;
  // The writer's wait for frames; set only while it waits. The writer holds
  // the connection, so run() has it resumed as it ends.
  std::optional<asio::any_completion_handler<void()>> writer_wait_;
  asio::steady_timer cut_timer_;
  std::shared_ptr<Outbox> outbox_;
  bool cut_armed_ = false;
};

// The same connection, its socket now bound to a strand of its own so that
// the WebSocket's internal timer handlers are serialised with ours.
std::optional<beast::tcp_stream> on_own_strand(beast::tcp_stream stream) {
  auto strand = asio::make_strand(stream.get_executor());
  auto& old = stream.socket();
  beast::error_code ec;
  const auto protocol = old.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  auto fd = old.release(ec);
  if (ec) return std::nullopt;
  tcp::socket sock(strand);
  sock.assign(protocol, fd, ec);
  if (ec) return std::nullopt;
  return beast::tcp_stream(std::move(sock));
}

// RFC 6455 4.2.1: one Sec-WebSocket-Key, the Base64 of 16 bytes. (A
// missing one is left to the WebSocket layer, which refuses it too.)
bool valid_websocket_key(const http::request<http::empty_body>& req) {
  auto keys = req.equal_range(http::field::sec_websocket_key);
  if (keys.first == keys.second) return true;
  if (std::next(keys.first) != keys.second) return false;
  const std::string_view key = keys.first->value();
  if (key.size() != base64_encoded_size(16)) return false;
  std::array<std::uint8_t, base64_decoded_max(24)> bytes{};
  try {
    return base64_decode_into(key, bytes) == 16;
  } catch (const Base64Error&) {
    return false;
  }
}

awaitable<void> reject(beast::tcp_stream& stream, http::status status, unsigned version) {
  http::response<http::empty_body> res{status, version};
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(kRejectWriteLimit);  // a client that takes nothing does not keep it
  co_await http::async_write(stream, res, kTuple);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> serve_session(std::shared_ptr<Hub> hub, std::shared_ptr<HubConnection> conn, HubRoute route,
                              http::request<http::empty_body> req) {
  auto& ws = conn->ws();
  beast::get_lowest_layer(ws).expires_never();  // the WebSocket's own timeouts apply
  auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeout.idle_timeout = kIdleTimeout;
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  websocket::permessage_deflate deflate;
  deflate.server_enable = false;
  ws.set_option(deflate);
  ws.auto_fragment(false);
  ws.read_message_max(kInboundMessageMax);

  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) co_return;

  if (route.kind == HubRoute::Kind::Events) {
    auto sub = hub->events_subscribe(conn->waker());
    co_await conn->run(sub.outbox);
    hub->events_unsubscribe(sub);
    log_debug("server", "事件 WS 断开", {{"id", sub.id}});
  } else {
    auto outbox = hub->channel_attach(route.channel_id, conn->waker(), conn->loop());
    const auto serial = outbox->serial();
    log_debug("server", "通道 WS 已连", {{"channel", route.channel_id}});
    co_await conn->run(std::move(outbox));
    hub->channel_detach(route.channel_id, serial);
    log_debug("server", "通道 WS 断开", {{"channel", route.channel_id}});
  }
}

}  // namespace

awaitable<void> hub_serve_websocket(std::shared_ptr<Hub> hub, beast::tcp_stream stream,
                                    http::request<http::empty_body> req) {
  try {
    auto route = hub_websocket_route(req.target());
    if (!route) {
      co_await reject(stream, http::status::not_found, req.version());
      co_return;
    }
    if (req.method() != http::verb::get) {
      co_await reject(stream, http::status::method_not_allowed, req.version());
      co_return;
    }
    if (!websocket::is_upgrade(req) || !valid_websocket_key(req)) {
      co_await reject(stream, http::status::bad_request, req.version());
      co_return;
    }
    auto loop = stream.get_executor();
    auto own = on_own_strand(std::move(stream));
    if (!own || hub->closing()) co_return;
    auto conn = std::make_shared<HubConnection>(std::move(*own), std::move(loop));
    auto ex = conn->ws().get_executor();
    auto session = serve_session(std::move(hub), std::move(conn), std::move(*route), std::move(req));
    co_await asio::co_spawn(ex, std::move(session), asio::use_awaitable);
  } catch (const std::exception&) {
    // A connection's failure ends that connection only.
  }
}

}  // namespace pelorix

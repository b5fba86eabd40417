#include "server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include "server/hub.hpp"
#include "server/hub_route.hpp"
#include "server/hub_socket.hpp"
#include "server/http_types.hpp"
#include "server/log.hpp"
#include "server/rpc.hpp"
#include "server/spawn.hpp"
#include "server/static_files.hpp"

namespace pelorix {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0";

enum class Route { Rpc, SyncRpc, Healthz, WsEvents, WsChannel, Blob, BlobReserve, Static, None };

struct RouteMatch {
  Route route = Route::None;
  bool method_ok = false;
};

bool is_get(http::verb v) { return v == http::verb::get || v == http::verb::head; }

RouteMatch match_route(std::string_view path, http::verb method, bool sync_only) {
  if (path == "/sync/rpc") return {Route::SyncRpc, method == http::verb::post};
  if (path == "/healthz") return {Route::Healthz, is_get(method)};
  if (sync_only) return {Route::None, false};
  if (path == "/rpc") return {Route::Rpc, method == http::verb::post};
  if (path == "/ws/events") return {Route::WsEvents, is_get(method)};
  if (path.starts_with("/ws/channel/") && hub_websocket_route(path)) return {Route::WsChannel, is_get(method)};
  if (path == "/files/blob") {
    return {Route::Blob, is_get(method) || method == http::verb::post || method == http::verb::delete_};
  }
  if (path == "/files/blob/reserve") return {Route::BlobReserve, method == http::verb::post};
  return {Route::Static, true};
}

}  // namespace

struct HttpServer::Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Both touched only on the connection's strand. `busy`: a request's
  // header has been read, so a graceful stop lets it finish. `closing`: a
  // graceful stop found no request in progress and shut the reading side.
  bool busy = false;
  bool closing = false;
  bool upgraded = false;
};

HttpServer::HttpServer(asio::io_context& io, std::shared_ptr<ServerState> state)
    : io_(io), state_(std::move(state)), acceptor_(asio::make_strand(io)) {}

void HttpServer::bind(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_.local_endpoint(); }

awaitable<void> HttpServer::serve() {
  co_await accept_loop();
  // Draining: wait until every HTTP connection task has ended.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (active_.load() > 0) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kTuple);
  }
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  std::lock_guard lock(mutex_);
  for (const auto& conn : connections_) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->busy) return;
      // Cancelling alone could miss a read that starts later (between the
      // steps of a header read); with the reading side shut, every later
      // read ends at once.
      conn->closing = true;
      boost::system::error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
      conn->stream.socket().cancel(ignored);
    });
  }
}

void HttpServer::forget(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mutex_);
  connections_.erase(conn);
}

awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer pause(acceptor_.get_executor());
  while (!stopping_.load()) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kTuple);
    if (stopping_.load()) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset) {
        continue;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      log_error("server", "accept error: " + ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      connections_.insert(conn);
    }
    active_.fetch_add(1);
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve_connection(conn), [self = shared_from_this(), conn](std::exception_ptr ep) {
      if (ep) write_crash_log(describe_exception(ep));
      if (!conn->upgraded) {
        self->forget(conn);
        self->active_.fetch_sub(1);
      }
    });
  }
}

awaitable<void> HttpServer::serve_connection(std::shared_ptr<Connection> conn) {
  auto& stream = conn->stream;
  ServerState& state = *state_;
  beast::flat_buffer buffer;
  for (;;) {
    conn->busy = false;
    if (stopping_.load()) co_return;
    if (buffer.size() == 0) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kTuple);
      if (ec) co_return;
      buffer.commit(n);
    }

    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(64 * 1024);
    header_parser.body_limit(boost::none);  // checked when the body is read
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, header_parser, kTuple);
    // A request starts only with its complete header: until then a graceful
    // stop closes the connection like an idle one, without any reply.
    if (conn->closing) co_return;
    conn->busy = true;
    if (hec) {
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      bool http2 = !seen.empty() && kHttp2Preface.starts_with(seen.substr(0, std::min(seen.size(), kHttp2Preface.size())));
      if (hec == http::error::end_of_stream || http2) {
        co_return;  // closed, or an HTTP/2 client: no reply
      }
      auto bad = empty_response(http::status::bad_request);
      bad.keep_alive(false);
      co_await http::async_write(stream, bad, kTuple);
      co_return;
    }

    const auto& header = header_parser.get();
    std::string target(header.target());
    std::string_view path = std::string_view(target).substr(0, target.find('?'));
    auto match = match_route(path, header.method(), state.sync_only);

    if ((match.route == Route::WsEvents || match.route == Route::WsChannel) && match.method_ok) {
      // The socket now belongs to the hub (which also answers a GET that is
      // not an upgrade) and leaves the graceful stop's bookkeeping:
      // WebSockets are not waited for.
      conn->upgraded = true;
      forget(conn);
      active_.fetch_sub(1);
      co_await hub_serve_websocket(state.hub, std::move(stream), header_parser.release());
      co_return;
    }

    std::optional<HttpResponse> response;
    bool must_close = false;
    bool rpc_route = match.route == Route::Rpc || match.route == Route::SyncRpc;
    if (match.route == Route::None) {
      response = empty_response(http::status::not_found);
    } else if (!match.method_ok) {
      response = empty_response(http::status::method_not_allowed);
    } else if (rpc_route && !is_json_content_type(header)) {
      response = text_response(http::status::unsupported_media_type,
                               "Expected request with `Content-Type: application/json`");
    }
    if (!response && header_parser.content_length().value_or(0) > kBodyLimit) {
      response = text_response(http::status::payload_too_large,
                               "Failed to buffer the request body: length limit exceeded");
    }
    if (response) {
      // The body was not read; the connection cannot be reused.
      must_close = header_parser.content_length().value_or(0) > 0 || header_parser.chunked();
    } else {
      if (auto expect = header.find(http::field::expect);
          expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, header.version()};
        co_await http::async_write(stream, cont, kTuple);
      }
      http::request_parser<http::string_body> parser(std::move(header_parser));
      parser.body_limit(kBodyLimit);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec == http::error::body_limit) {
        response = text_response(http::status::payload_too_large,
                                 "Failed to buffer the request body: length limit exceeded");
        must_close = true;
      } else if (bec) {
        if (bec == http::error::end_of_stream || bec == asio::error::eof) co_return;
        response = text_response(http::status::bad_request, "Failed to buffer the request body: " + bec.message());
        must_close = true;
      } else {
        HttpRequest req = parser.release();
        switch (match.route) {
          case Route::Rpc: response = co_await rpc_http_handler(state, req); break;
          case Route::SyncRpc: response = co_await sync_rpc_http_handler(state, req); break;
          case Route::Healthz: response = co_await healthz_handler(state); break;
          case Route::Blob:
          case Route::BlobReserve:
            response = empty_response(http::status::not_found);
            break;
          default: response = co_await static_fallback_handler(state.web_root, req.target()); break;
        }
        if (!response) co_return;  // a crashed command ends the request without a reply
        response->version(req.version());
        response->keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
          auto length = response->body().size();
          response->body().clear();
          response->content_length(length);
        }
      }
    }
    if (must_close || stopping_.load()) response->keep_alive(false);
    auto [wec, wn] = co_await http::async_write(stream, *response, kTuple);
    if (wec || !response->keep_alive()) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace pelorix

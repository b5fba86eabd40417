#include "server/http_server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include "server/blob_names.hpp"
#include "server/blob_store.hpp"
#include "server/browser_boundary.hpp"
#include "base/heap_return.hpp"
#include "records/blob_request.hpp"
#include "server/hub.hpp"
#include "server/hub_route.hpp"
#include "server/hub_socket.hpp"
#include "server/http_types.hpp"
#include "base/log.hpp"
#include "server/rpc.hpp"
#include "base/spawn.hpp"
#include "server/static_files.hpp"
#include "store/ids.hpp"

namespace pelorix {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0";

// How long a peer may hold a connection without moving a request along:
// its complete header (from the connect, or from the first byte of a later
// request), the next request on a kept-alive connection, and each step of
// a body. Past them the connection closes without a reply. A request in
// progress (a running command, a response being written) has no limit.
constexpr auto kHeaderLimit = std::chrono::seconds(30);
constexpr auto kKeepAliveIdle = std::chrono::seconds(30);
constexpr auto kBodyStallLimit = std::chrono::seconds(30);

// When descriptors run short, connections waiting for a request are closed,
// longest waiting first, so that a new client is still served. Short means
// the accept failed for want of descriptors, or the HTTP connections reach
// the process's descriptor limit less a reserve for everything else (the
// store, logs, files, SSH links, WebSockets).
constexpr std::size_t kShedBatch = 16;
constexpr auto kShedPause = std::chrono::milliseconds(10);

std::size_t connection_cap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto soft = static_cast<std::size_t>(lim.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(64, soft / 8);
  return soft > 2 * reserve ? soft - reserve : soft / 2;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Marks the connection as waiting on its peer (for the next piece of a
// body) while it lives; such connections may be closed when descriptors
// run short.
class PeerWait {
 public:
  explicit PeerWait(std::atomic<std::int64_t>& since) : since_(since) { since_ = steady_ns(); }
  ~PeerWait() { since_ = 0; }
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

 private:
  std::atomic<std::int64_t>& since_;
};

// Reads and drops what the peer sent that will not be served (at most a
// request header's worth), so that closing the socket ends the connection
// in order: a close with unread bytes resets it instead.
void discard_unread(tcp::socket& socket) {
  std::array<char, 4096> scratch;
  boost::system::error_code ec;
  for (std::size_t dropped = 0; dropped < 64 * 1024;) {
    std::size_t ready = socket.available(ec);
    if (ec || ready == 0) return;
    dropped += socket.read_some(asio::buffer(scratch), ec);  // returns at once: bytes are there
    if (ec) return;
  }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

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

// Requests that act and that a page of another origin could send through
// the user's browser without our consent: the sockets and every write.
bool acts_for_origin(Route route, http::verb method) {
  switch (route) {
    case Route::Rpc:
    case Route::WsEvents:
    case Route::WsChannel:
    case Route::BlobReserve: return true;
    case Route::Blob: return method == http::verb::post || method == http::verb::delete_;
    default: return false;
  }
}

// The browser boundary's 403 for this request, if it refuses it.
std::optional<HttpResponse> boundary_refusal(const BrowserBoundary& boundary, bool via_loopback,
                                             const http::request_header<>& header, bool acts) {
  auto field = [&](auto name) -> std::optional<std::string_view> {
    auto it = header.find(name);
    if (it == header.end()) return std::nullopt;
    return std::string_view(it->value());
  };
  if (!host_accepted(boundary, via_loopback, field(http::field::host)))
    return text_response(http::status::forbidden, std::string(kForeignHostRefusal));
  auto origin = field(http::field::origin);
  if (!acts || !origin) return std::nullopt;
  RequestOrigin request{*origin, field(http::field::host), field("X-Forwarded-Host"), field("X-Forwarded-Proto")};
  if (origin_accepted(boundary, request)) return std::nullopt;
  return text_response(http::status::forbidden, std::string(kForeignOriginRefusal));
}

// Parses what `buffer` already holds into `parser`, up to where `reached`
// says, without a read. Beast completes a read that needs no I/O by posting
// its handler: a round of the loop for the header and another for the body
// of each request that came in one piece. Answers whether the parse is
// settled: `reached` is true, or `ec` says why it failed. Unsettled, the
// parser needs bytes a read must bring.
template <class Parser, class Reached>
bool parse_held(beast::flat_buffer& buffer, Parser& parser, beast::error_code& ec, Reached reached) {
  while (!reached(parser) && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return reached(parser);
}

// A client that waits for "100 Continue" before its body gets it once the
// request is known to be read.
awaitable<void> answer_expect_continue(beast::tcp_stream& stream, const http::request_header<>& header) {
  if (auto expect = header.find(http::field::expect);
      expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, header.version()};
    co_await http::async_write(stream, cont, kTuple);
  }
}

// Staging transfers move in pieces of this size: a download reads one
// piece from the file and sends it, an upload writes each piece out before
// reading the next, so neither holds more than a piece per request.
constexpr std::size_t kBlobPiece = 256 * 1024;

HttpResponse blob_http_response(BlobReply reply) {
  if (reply.status == 204) return empty_response(http::status::no_content);
  auto status = static_cast<http::status>(reply.status);
  return reply.json ? http_json_text_response(std::move(reply.body), status)
                    : text_response(status, std::move(reply.body));
}

struct UploadOutcome {
  HttpResponse response;
  bool body_read = false;  // false: the rest of the body is still on the wire
};

// POST /files/blob: the body goes straight into a new staging item, with
// no size limit. A failure of the body (a dropped connection included) or
// of a write removes the half-made item.
awaitable<UploadOutcome> receive_blob_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::empty_body>& header_parser,
                                             ServerState& state, const BlobRequest& query,
                                             std::atomic<std::int64_t>& waiting_since) {
  std::string id = store::store_new_id();
  auto begun = co_await offload([&] { return blob_upload_begin(state.data_dir, id, query); });
  if (auto* refused = std::get_if<BlobReply>(&begun)) co_return UploadOutcome{blob_http_response(std::move(*refused))};
  auto& upload = std::get<BlobUpload>(begun);

  http::request_parser<http::buffer_body> parser(std::move(header_parser));
  parser.body_limit(boost::none);
  // Socket reads bring at most 64 KiB each; the piece is filled from
  // several before it goes to the pool, so a large upload costs a few
  // thousand hand-overs per GiB, not tens of thousands.
  std::vector<char> piece(kBlobPiece);
  std::size_t filled = 0;
  std::string failure;
  while (failure.empty() && !parser.is_done()) {
    parser.get().body().data = piece.data() + filled;
    parser.get().body().size = piece.size() - filled;
    beast::error_code ec;
    {
      PeerWait wait(waiting_since);
      stream.expires_after(kBodyStallLimit);
      auto [read_ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
      stream.expires_never();
      ec = read_ec;
    }
    if (ec == http::error::need_buffer) ec = {};
    filled = piece.size() - parser.get().body().size;
    if (filled > 0 && (filled == piece.size() || parser.is_done() || ec)) {
      try {
        co_await offload([&] { upload.write(piece.data(), filled); });
      } catch (const std::system_error& e) {
        failure = e.code().message();
      }
      filled = 0;
    }
    if (ec && failure.empty()) failure = ec.message();
  }
  if (!failure.empty()) {
    auto reply = co_await offload([&] { return upload.fail(failure); });
    co_return UploadOutcome{blob_http_response(std::move(reply))};
  }
  auto reply = co_await offload([&] { return upload.finish(); });
  co_return UploadOutcome{blob_http_response(std::move(reply)), true};
}

// GET /files/blob: the item's file as an attachment, chunked (HTTP/1.0:
// ended by closing), read piece by piece. A read error cuts the body short,
// so the client sees a broken transfer rather than a short file. Returns
// whether the connection can carry another request.
awaitable<bool> send_blob_download(beast::tcp_stream& stream, ServerState& state, const BlobRequest& query,
                                   const HttpRequest& req) {
  auto opened = co_await offload([&] { return blob_download_open(state.data_dir, query.id); });
  if (auto* refused = std::get_if<BlobReply>(&opened)) {
    auto response = blob_http_response(std::move(*refused));
    response.version(req.version());
    response.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) response.body().clear();
    auto [ec, n] = co_await http::async_write(stream, response, kTuple);
    co_return !ec && response.keep_alive();
  }
  auto& source = std::get<BlobSource>(opened);

  const bool chunked = req.version() >= 11;
  http::response<http::buffer_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_disposition, blob_content_disposition(source.name()));
  res.keep_alive(chunked && req.keep_alive());
  res.chunked(chunked);
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> serializer{res};
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kTuple);
  // A HEAD request gets the header alone, then the connection ends (a
  // chunked header promises a body that is not coming).
  if (hec || req.method() == http::verb::head) co_return false;

  std::vector<char> piece(kBlobPiece);
  for (;;) {
    std::size_t got = 0;
    try {
      got = co_await offload([&] { return source.read(piece.data(), piece.size()); });
    } catch (const std::system_error&) {
      co_return false;
    }
    res.body().data = got > 0 ? piece.data() : nullptr;
    res.body().size = got;
    res.body().more = got > 0;
    auto [wec, wn] = co_await http::async_write(stream, serializer, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    if (got == 0) co_return res.keep_alive();
  }
}

}  // namespace

struct HttpServer::Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Read from the socket and not parsed yet; touched on the strand only.
  beast::flat_buffer buffer;
  // Steady-clock nanoseconds since it began waiting on its peer (for its
  // next request, its header, or the next piece of a body); 0 while it
  // works on a request or writes. Written on the connection's strand; read
  // by the accept loop to choose what to close.
  std::atomic<std::int64_t> waiting_since{steady_ns()};
  std::atomic<bool> shedding{false};  // picked to be closed
  // Both touched only on the connection's strand. `busy`: a request's
  // header has been read, so a graceful stop lets it finish. `closing`: a
  // graceful stop found no request in progress and shut the reading side,
  // or a shortage of descriptors closed the connection.
  bool busy = false;
  bool closing = false;
  bool upgraded = false;
  // Set before its task starts. `first`: no request has been read yet.
  // `moved`: handed to a successor on another loop (move_connection).
  bool first = true;
  bool moved = false;
};

HttpServer::HttpServer(asio::io_context& io, std::shared_ptr<ServerState> state, IoLoops* loops)
    : io_(io),
      loops_(loops),
      state_(std::move(state)),
      acceptor_(asio::make_strand(io)),
      connection_cap_(connection_cap()) {}

void HttpServer::bind(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_.local_endpoint(); }

awaitable<void> HttpServer::serve() {
  // The loop runs on the acceptor's strand, where stop() closes it: an
  // accept begun on another thread could meet the close half way.
  auto accepting = asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::use_awaitable);
  co_await std::move(accepting);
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

std::size_t HttpServer::shed_waiting(std::size_t count, const Connection* keep) {
  std::vector<std::pair<std::int64_t, std::shared_ptr<Connection>>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& conn : connections_) {
      auto since = conn->waiting_since.load();
      if (since != 0 && conn.get() != keep && !conn->shedding.load()) waiting.emplace_back(since, conn);
    }
  }
  const std::size_t picked = std::min(count, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(picked), waiting.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  count = 0;
  for (std::size_t i = 0; i < picked; ++i) {
    auto conn = std::move(waiting[i].second);
    // Claimed, so a later pick passes it over while it closes.
    if (conn->shedding.exchange(true)) continue;
    ++count;
    asio::post(conn->stream.get_executor(), [conn] {
      // It may have moved on meanwhile (to a command, a reply): then it
      // is left alone.
      if (conn->upgraded || conn->waiting_since.load() == 0) {
        conn->shedding = false;
        return;
      }
      conn->closing = true;
      boost::system::error_code ignored;
      conn->stream.socket().close(ignored);
    });
  }
  if (count > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_shed_log_ >= std::chrono::seconds(10)) {
      last_shed_log_ = now;
      log_warn("server", "文件描述符紧张，关闭等待请求的连接", {{"closed", std::to_string(count)}});
    }
  }
  return count;
}

awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer pause(acceptor_.get_executor());
  while (!stopping_.load()) {
    auto& home = loops_ ? loops_->next() : io_;
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(home), kTuple);
    if (stopping_.load()) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset) {
        continue;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (out_of_descriptors(ec) && shed_waiting(kShedBatch, nullptr) > 0) {
        pause.expires_after(kShedPause);
        co_await pause.async_wait(kTuple);
        continue;
      }
      log_error("server", "accept error: " + ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    std::size_t open;
    {
      std::lock_guard lock(mutex_);
      connections_.insert(conn);
      open = connections_.size();
    }
    if (open > connection_cap_) shed_waiting(open - connection_cap_, conn.get());
    active_.fetch_add(1);
    start_serving(std::move(conn));
  }
}

void HttpServer::start_serving(std::shared_ptr<Connection> conn) {
  auto ex = conn->stream.get_executor();
  asio::co_spawn(ex, serve_connection(conn), [self = shared_from_this(), conn](std::exception_ptr ep) {
    if (ep) write_crash_log(describe_exception(ep));
    if (!conn->upgraded && !conn->moved) {
      // A stop can reach a connection whose loop has not read its first
      // bytes yet.
      if (self->stopping_.load()) discard_unread(conn->stream.socket());
      self->forget(conn);
      self->active_.fetch_sub(1);
    }
  });
}

// The socket leaves this loop's reactor and joins the other's; the bytes
// already read of a next request go with it. Its successor takes its place
// in the bookkeeping under the same lock that a stop or a shedding takes
// to look at the connections, so each of them reaches one of the two: the
// old one while it works on its request (both leave a busy connection
// alone), or the new one. A stop that came first is seen by the
// successor's first look at `stopping_`.
bool HttpServer::move_connection(Connection& conn, asio::io_context& loop) {
  auto& socket = conn.stream.socket();
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  const int fd = socket.release(ec);
  if (ec) return false;
  std::shared_ptr<Connection> successor;
  try {
    successor = std::make_shared<Connection>(tcp::socket(asio::make_strand(loop), protocol, fd));
  } catch (const boost::system::system_error&) {
    ::close(fd);  // the other reactor refused it: the connection ends
    return false;
  }
  successor->buffer = std::move(conn.buffer);
  successor->first = false;
  successor->busy = true;
  successor->waiting_since = 0;
  conn.moved = true;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == &conn) {
        connections_.erase(it);
        break;
      }
    }
    connections_.insert(successor);
  }
  start_serving(std::move(successor));
  return true;
}

awaitable<void> HttpServer::serve_connection(std::shared_ptr<Connection> conn) {
  auto& stream = conn->stream;
  ServerState& state = *state_;
  beast::flat_buffer& buffer = conn->buffer;
  boost::system::error_code local_ec;
  const bool via_loopback = address_is_loopback(stream.socket().local_endpoint(local_ec).address());
  // The first request's header is due within kHeaderLimit of the connect.
  if (conn->first) stream.expires_after(kHeaderLimit);
  for (bool first = conn->first;; first = false) {
    conn->busy = false;
    conn->waiting_since = steady_ns();
    if (stopping_.load()) co_return;
    if (buffer.size() == 0) {
      if (!first) stream.expires_after(kKeepAliveIdle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kTuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    if (!first) stream.expires_after(kHeaderLimit);

    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(64 * 1024);
    header_parser.body_limit(boost::none);  // checked when the body is read
    beast::error_code hec;
    if (!parse_held(buffer, header_parser, hec, [](const auto& p) { return p.is_header_done(); })) {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, header_parser, kTuple);
      hec = ec;
    }
    stream.expires_never();
    // A request starts only with its complete header: until then a graceful
    // stop (or a shortage of descriptors) closes the connection like an
    // idle one, without any reply.
    if (conn->closing || hec == beast::error::timeout) co_return;
    conn->busy = true;
    conn->waiting_since = 0;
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
    const bool acts = match.method_ok && acts_for_origin(match.route, header.method());
    std::optional<HttpResponse> response = boundary_refusal(state.boundary, via_loopback, header, acts);

    if (!response && (match.route == Route::WsEvents || match.route == Route::WsChannel) && match.method_ok) {
      // The socket now belongs to the hub (which also answers a GET that is
      // not an upgrade) and leaves the graceful stop's bookkeeping:
      // WebSockets are not waited for.
      conn->upgraded = true;
      forget(conn);
      active_.fetch_sub(1);
      co_await hub_serve_websocket(state.hub, std::move(stream), header_parser.release());
      co_return;
    }

    std::size_t body_bytes = 0;
    ConnectionHome home;  // where a command would have the connection served next
    bool must_close = false;
    bool rpc_route = match.route == Route::Rpc || match.route == Route::SyncRpc;
    bool blob_route = match.route == Route::Blob || match.route == Route::BlobReserve;
    // Uploads are streamed to disk, so the body limit does not apply to them.
    bool blob_upload = match.route == Route::Blob && header.method() == http::verb::post;
    std::optional<BlobRequest> blob_query;
    if (response) {
      // refused at the boundary
    } else if (match.route == Route::None) {
      response = empty_response(http::status::not_found);
    } else if (!match.method_ok) {
      response = empty_response(http::status::method_not_allowed);
    } else if (rpc_route && !is_json_content_type(header)) {
      response = text_response(http::status::unsupported_media_type,
                               "Expected request with `Content-Type: application/json`");
    } else if (blob_route) {
      auto query_start = target.find('?');
      auto read = records::read_blob_request(query_start == std::string::npos ? std::string_view{}
                                                                            : std::string_view(target).substr(query_start + 1));
      if (auto* refusal = std::get_if<std::string>(&read)) {
        response = text_response(http::status::bad_request, std::move(*refusal));
      } else {
        blob_query = std::move(std::get<BlobRequest>(read));
      }
    }
    if (!response && !blob_upload && header_parser.content_length().value_or(0) > kBodyLimit) {
      response = text_response(http::status::payload_too_large,
                               "Failed to buffer the request body: length limit exceeded");
    }
    if (response) {
      // The body was not read; the connection cannot be reused.
      must_close = header_parser.content_length().value_or(0) > 0 || header_parser.chunked();
    } else if (blob_upload) {
      co_await answer_expect_continue(stream, header);
      auto outcome = co_await receive_blob_upload(stream, buffer, header_parser, state, *blob_query, conn->waiting_since);
      response = std::move(outcome.response);
      response->version(header.version());
      response->keep_alive(header.keep_alive());
      must_close = !outcome.body_read;
    } else {
      co_await answer_expect_continue(stream, header);
      // A large body waits for room in the server-wide budget before it is
      // read, and holds what it costs until its reply is ready: the body,
      // the parameters read from it and the command's copies all live in
      // that span. A body of unknown length is counted at the limit it may
      // reach.
      std::optional<BodyBudget::Ticket> budget;
      if (std::uint64_t want = header_parser.chunked() ? kBodyLimit : header_parser.content_length().value_or(0);
          want >= kLargeBodyBytes) {
        auto ticket = co_await state.body_budget.take(static_cast<std::size_t>(want) * kBodyCostFactor);
        budget.emplace(std::move(ticket));
      }
      http::request_parser<http::string_body> parser(std::move(header_parser));
      parser.body_limit(kBodyLimit);
      beast::error_code bec;
      parse_held(buffer, parser, bec, [](const auto& p) { return p.is_done(); });
      while (!bec && !parser.is_done()) {
        PeerWait wait(conn->waiting_since);
        stream.expires_after(kBodyStallLimit);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        bec = ec;
      }
      stream.expires_never();
      if (bec == beast::error::timeout || conn->closing) co_return;
      if (bec == http::error::body_limit) {
        response = text_response(http::status::payload_too_large,
                                 "Failed to buffer the request body: length limit exceeded");
        must_close = true;
      } else if (bec) {
        if (bec == http::error::end_of_stream || bec == asio::error::eof) co_return;
        response = text_response(http::status::bad_request, "Failed to buffer the request body: " + bec.message());
        must_close = true;
      } else {
        body_bytes = parser.get().body().size();
        HttpRequest req = parser.release();
        switch (match.route) {
          case Route::Rpc: response = co_await rpc_http_handler(state, req, &home); break;
          case Route::SyncRpc: response = co_await sync_rpc_http_handler(state, req); break;
          case Route::Healthz: response = co_await healthz_handler(state); break;
          case Route::Blob:
            if (req.method() != http::verb::delete_) {
              bool reusable = co_await send_blob_download(stream, state, *blob_query, req);
              if (reusable && !stopping_.load()) continue;
              boost::system::error_code ignored;
              stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
              co_return;
            } else {
              auto reply = co_await offload([&] { return blob_delete(state.data_dir, blob_query->id); });
              response = blob_http_response(std::move(reply));
            }
            break;
          case Route::BlobReserve: {
            std::string id = store::store_new_id();
            auto reply = co_await offload([&] { return blob_reserve(state.data_dir, id, blob_query->name.value_or("")); });
            response = blob_http_response(std::move(reply));
            break;
          }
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
    const std::string head = response_head(*response);
    const std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(response->body())};
    auto [wec, wn] = co_await asio::async_write(stream.socket(), wire, kTuple);
    const bool keep_alive = response->keep_alive();
    const std::size_t served = std::max(body_bytes, response->body().size());
    response.reset();
    return_freed_memory(served);
    if (wec || !keep_alive) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (auto* loop = loops_ && home.preferred ? loops_->loop_of(*home.preferred) : nullptr;
        loop && loop != loops_->loop_of(stream.get_executor()) && move_connection(*conn, *loop)) {
      co_return;
    }
  }
}

}  // namespace pelorix

#include "server/request_head.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/as_tuple.hpp>

#include "base/ascii.hpp"
#include "server/reply_write.hpp"

namespace pelorix {
namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0";
constexpr std::size_t kReadPiece = 16 * 1024;

std::string_view held(const ReadBuffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Where the header section in `bytes` ends, past its empty line; npos
// while it has not arrived whole. An empty line after a bare LF ends it
// too, so that the parser refuses such a header at once rather than
// the header limit ending it later.
std::size_t header_end(std::string_view bytes, std::size_t from) {
  const auto crlf = bytes.find("\r\n\r\n", from);
  const auto lf = bytes.find("\n\n", from);
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// A line that begins with a blank continues the line before it: the old
// folding that RFC 9112 lets a server refuse, and that readers join (or
// split) differently.
bool has_folded_line(std::string_view head) {
  for (auto at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size(); at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The refusal of a parsed header that is framed or aimed in a way we do
// not serve, or none.
std::optional<http::status> refused_shape(const http::request_header<>& header) {
  // Two of either could be read differently by a proxy in front and by the
  // browser boundary here, which checks one.
  if (header.count(http::field::host) > 1 || header.count(http::field::origin) > 1) return http::status::bad_request;
  if (auto codings = header.equal_range(http::field::transfer_encoding); codings.first != codings.second) {
    // Beast takes "gzip, chunked" as chunked and leaves "chunked, gzip" to
    // end at the header: both would read the bytes after it as a request.
    const bool lone_chunked = std::next(codings.first) == codings.second &&
                              ascii_iequals(trim_blanks(codings.first->value()), "chunked");
    if (!lone_chunked) return http::status::not_implemented;
  }
  if (header.method() == http::verb::connect) return http::status::method_not_allowed;
  const std::string_view target = header.target();
  if (target == "*") {
    return header.method() == http::verb::options ? http::status::method_not_allowed : http::status::bad_request;
  }
  // Absolute-form is for proxies; read as a path it would also need its
  // authority checked in place of Host.
  if (!target.starts_with('/')) return http::status::bad_request;
  return std::nullopt;
}

HttpResponse refusal(http::status status, unsigned version = 11) {
  auto res = empty_response(status);
  res.version(version);
  res.keep_alive(false);
  return res;
}

}  // namespace

awaitable<HeadRead> read_request_head(HttpConnection& conn, const HttpLimits& limits, bool first) {
  auto& stream = conn.stream;
  auto& buffer = conn.buffer;
  bool begun = first || buffer.size() > 0;
  stream.expires_after(begun ? limits.header : limits.keep_alive);
  std::size_t end = std::string_view::npos;
  for (std::size_t scanned = 0;;) {
    end = header_end(held(buffer), scanned);
    if (end != std::string_view::npos) break;
    scanned = buffer.size() < 3 ? 0 : buffer.size() - 3;
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) {
      stream.expires_never();
      co_return HeadRead{std::nullopt, refusal(http::status::bad_request)};
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min(room, kReadPiece)), kTuple);
    if (ec) co_return HeadRead{};  // closed, timed out or cut: no reply
    buffer.commit(n);
    if (!begun) {
      begun = true;
      stream.expires_after(limits.header);
    }
  }
  stream.expires_never();

  const std::string_view head = held(buffer).substr(0, end);
  if (head.starts_with(kHttp2Preface)) co_return HeadRead{};  // an HTTP/2 client: no reply
  if (has_folded_line(head)) co_return HeadRead{std::nullopt, refusal(http::status::bad_request)};
  auto parser = std::make_unique<HeadParser>();
  parser->header_limit(kHeadLimit);
  parser->body_limit(boost::none);  // checked when the body is read
  beast::error_code ec;
  const std::size_t used = parser->put(asio::buffer(head.data(), head.size()), ec);
  if (ec || used != head.size() || !parser->is_header_done()) {
    co_return HeadRead{std::nullopt, refusal(http::status::bad_request)};
  }
  buffer.consume(used);
  if (auto status = refused_shape(parser->get())) {
    co_return HeadRead{std::nullopt, refusal(*status, parser->get().version())};
  }
  co_return HeadRead{RequestHead{std::move(parser)}, std::nullopt};
}

awaitable<void> answer_expect_continue(HttpConnection& conn, const HttpLimits& limits,
                                       const http::request_header<>& header) {
  // An HTTP/1.0 client knows no interim replies: it would take this one
  // for the answer.
  if (header.version() < 11) co_return;
  auto expect = header.find(http::field::expect);
  if (expect == header.end() || !beast::iequals(expect->value(), "100-continue")) co_return;
  // Written as it goes on the wire: a serializer for one fixed line costs
  // more to build than to write.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::array<asio::const_buffer, 1> wire{asio::buffer(kContinue)};
  ReplyClock clock(limits);
  co_await write_within(conn, clock, wire);
}

}  // namespace pelorix

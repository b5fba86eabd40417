// Reading one request's header off a connection, within the header and
// keep-alive limits, and refusing the shapes that a proxy in front could
// read as a different request than we do: folded header lines, a second
// Host, transfer codings other than a lone chunked, and targets that are
// not a path (absolute-form, CONNECT's authority, OPTIONS' asterisk), and a
// second Origin.
#pragma once

#include <memory>
#include <optional>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/runtime.hpp"
#include "server/http_connection.hpp"
#include "server/http_limits.hpp"
#include "server/http_types.hpp"

namespace pelorix {

using HeadParser = http::request_parser<http::empty_body>;

// A request whose header is in and passed the checks; its body (if any) is
// still on the wire or in the connection's buffer.
struct RequestHead {
  std::unique_ptr<HeadParser> parser;
  const http::request_header<>& header() const { return parser->get(); }
  bool has_body() const { return parser->content_length().value_or(0) > 0 || parser->chunked(); }
};

// What reading a header came to: a request, a refusal to send before the
// connection closes, or neither (closed, timed out, cut, or an HTTP/2
// client): the connection ends without a reply.
struct HeadRead {
  std::optional<RequestHead> head;
  std::optional<HttpResponse> refusal;
};

// Reads the next request's header. The first request's header is due
// within `limits.header` of this call; a later one's first byte within
// `limits.keep_alive`, and then the rest within `limits.header`.
awaitable<HeadRead> read_request_head(HttpConnection& conn, const HttpLimits& limits, bool first);

// Sends "100 Continue" when an HTTP/1.1 client waits for it before its
// body; to be called once the body is going to be read. A client that does
// not take it leaves the body's own limits to end the connection.
awaitable<void> answer_expect_continue(HttpConnection& conn, const HttpLimits& limits,
                                       const http::request_header<>& header);

}  // namespace pelorix

#include "server/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/race.hpp"
#include "server/app_state.hpp"

namespace pelorix {
namespace {

// Parses what the buffer already holds, without a read. Beast completes a
// read that needs no I/O by posting its handler: a round of the loop for
// each request that came in one piece. Answers whether the parse is
// settled (done, or `ec` says why it failed).
bool parse_held(ReadBuffer& buffer, http::request_parser<http::string_body>& parser,
                beast::error_code& ec) {
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return parser.is_done();
}

// Waits for the budget's room for a body that may reach `length` bytes;
// none when the connection was cut meanwhile.
awaitable<std::optional<BodyBudget::Ticket>> take_budget(HttpConnection& conn, BodyBudget& budget,
                                                         std::uint64_t length) {
  auto taking = budget.take(static_cast<std::size_t>(length) * kBodyCostFactor);
  auto cut = conn.cut_notice.wait();
  auto first = co_await race(std::move(taking), std::move(cut));
  if (first.index() != 0 || conn.closing) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

HttpResponse body_too_large() {
  return text_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
}

awaitable<BodyRead> read_request_body(HttpConnection& conn, RequestHead head, BodyBudget& budget,
                                      const HttpLimits& limits) {
  auto& stream = conn.stream;
  co_await answer_expect_continue(stream, head.header());
  BodyRead out;
  // A body of unknown length is counted at the limit it may reach.
  const std::uint64_t want = head.parser->chunked() ? kBodyLimit : head.parser->content_length().value_or(0);
  if (want >= kLargeBodyBytes) {
    out.budget = co_await take_budget(conn, budget, want);
    if (!out.budget) co_return BodyRead{};
  }

  http::request_parser<http::string_body> parser(std::move(*head.parser));
  parser.body_limit(kBodyLimit);
  beast::error_code ec;
  parse_held(conn.buffer, parser, ec);
  const auto began = std::chrono::steady_clock::now();
  while (!ec && !parser.is_done()) {
    PeerWait wait(conn);
    stream.expires_at(body_deadline(limits, began, parser.get().body().size()));
    auto [read_ec, n] = co_await http::async_read_some(stream, conn.buffer, parser, kTuple);
    ec = read_ec;
  }
  stream.expires_never();
  if (conn.closing || ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof) {
    co_return BodyRead{};
  }
  if (ec == http::error::body_limit) {
    out.refusal = body_too_large();
  } else if (ec) {
    out.refusal = text_response(http::status::bad_request, "Failed to buffer the request body: " + ec.message());
  } else {
    out.request = parser.release();
  }
  co_return out;
}

}  // namespace pelorix

#include "server/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/race.hpp"
#include "server/app_state.hpp"

namespace pelorix {

// How a wait for room in the body budget ended (outside the unnamed
// namespace: a coroutine frame holds it).
enum class BodyRoom { Taken, Refused, Ended };

namespace {

using Clock = std::chrono::steady_clock;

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

// Waits for `units` more of the budget, merged into `held`: at most the
// room wait (then Refused), and never past `body_due`, the body's own time
// limit, or the connection's cut (then Ended: no reply).
awaitable<BodyRoom> take_room(HttpConnection& conn, BodyBudget& budget, std::size_t units, BodyBudget::Ticket& held,
                          const HttpLimits& limits, Clock::time_point body_due) {
  // Held back by the server: when descriptors run short, as good to close
  // as a connection waiting on its peer.
  PeerWait wait(conn);
  const auto room_due = Clock::now() + limits.room_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::min(room_due, body_due));
  auto first = co_await race(budget.take(units), timer.async_wait(asio::use_awaitable), conn.cut_notice.wait());
  if (conn.closing) co_return BodyRoom::Ended;
  if (first.index() == 0) {
    held.merge(std::move(std::get<0>(first)));
    co_return BodyRoom::Taken;
  }
  co_return first.index() == 1 && room_due < body_due ? BodyRoom::Refused : BodyRoom::Ended;
}

}  // namespace

HttpResponse body_too_large() {
  return text_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
}

HttpResponse no_room_for_body(const HttpLimits& limits) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limits.room_wait).count();
  return busy_response("服务端繁忙：正在接收的大请求已占满内存额度，请稍后重试", static_cast<unsigned>(seconds));
}

awaitable<BodyRead> read_request_body(HttpConnection& conn, RequestHead head, BodyBudget& budget,
                                      const HttpLimits& limits) {
  auto& stream = conn.stream;
  co_await answer_expect_continue(conn, limits, head.header());
  // A body of unknown length may reach the limit.
  const std::uint64_t most = head.parser->chunked() ? kBodyLimit : head.parser->content_length().value_or(0);
  BodyRead out;
  BodyBudget::Ticket held;
  std::uint64_t covered = kLargeBodyBytes;  // read without the budget

  http::request_parser<http::string_body> parser(std::move(*head.parser));
  parser.body_limit(kBodyLimit);
  beast::error_code ec;
  parse_held(conn.buffer, parser, ec);
  const auto began = Clock::now();
  while (!ec && !parser.is_done()) {
    const std::uint64_t received = parser.get().body().size();
    // One read brings at most a buffer's worth: it is paid for first.
    if (received + kHeadLimit > covered && covered < most) {
      const std::uint64_t cover = next_cover(received, kHeadLimit, most);
      const std::size_t due = body_cost(cover, budget.capacity()) - held.units();
      if (due > 0) {
        auto taking = take_room(conn, budget, due, held, limits, transfer_deadline(limits, began, received));
        const BodyRoom room = co_await std::move(taking);  // named first (see runtime.hpp)
        if (room == BodyRoom::Ended) co_return BodyRead{};
        if (room == BodyRoom::Refused) {
          out.refusal = no_room_for_body(limits);
          co_return out;
        }
      }
      covered = cover;
    }
    PeerWait wait(conn);
    stream.expires_at(transfer_deadline(limits, began, received));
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
    if (held.units() > 0) out.budget.emplace(std::move(held));
  }
  co_return out;
}

}  // namespace pelorix

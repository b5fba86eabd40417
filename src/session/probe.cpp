// TCP reachability probe raced against its deadline.
#include "session/probe.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/name_lookup.hpp"
#include "base/race.hpp"

namespace pelorix::session {
namespace {

using tcp = asio::ip::tcp;

// None when connected, else the failing step's error text. Both steps end
// at once when the deadline below cancels them.
awaitable<std::optional<std::string>> attempt(tcp::socket& socket, const std::string& host, std::uint16_t port) {
  auto lookup = lookup_host(host, port);
  auto found = co_await std::move(lookup);
  // A failed lookup arrives as a value in found.error, and returning here leaves the socket
  // unopened.
  if (found.error) co_return found.error.message();
  boost::system::error_code ec;
  // Endpoints are tried in turn until one connects. The outcome lands in ec instead of being
  // thrown, so a refused port becomes a result text, and an empty endpoint list ends as an error
  // too.
  co_await asio::async_connect(socket, found.endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

json result_of(const std::optional<std::string>& error) {
  if (!error) return json{{"open", true}};
  return json{{"open", false}, {"error", *error}};
}

// The limit as a steady-clock duration, or none when now + limit overflows.
std::optional<std::chrono::steady_clock::duration> limit_of(std::uint64_t timeout_ms) {
  using D = std::chrono::steady_clock::duration;
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(D::max() - now).count();
  // The sign is tested first because the cast would turn a negative headroom into a huge one.
  // Comparing in milliseconds, before the conversion to clock ticks, keeps that conversion in
  // range: 5000 becomes five seconds, while the largest 64-bit value yields no limit.
  if (headroom < 0 || timeout_ms >= static_cast<std::uint64_t>(headroom)) return std::nullopt;
  return std::chrono::duration_cast<D>(std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)));
}

}  // namespace

// The host is taken by value so that it lives in this coroutine's frame, since attempt only holds
// a reference to it across its suspensions.
awaitable<json> session_probe_tcp(std::string host, std::uint16_t port, std::uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto limit = limit_of(timeout_ms);
  if (!limit) co_return result_of(co_await attempt(socket, host, port));

  asio::steady_timer timer(ex, *limit);
  boost::system::error_code timer_ec;
  // The timer's error is redirected so that a cancelled wait does not throw. Argument order fixes
  // the index read below: 0 is the attempt, 1 the deadline.
  auto racing = race(attempt(socket, host, port),
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return json{{"open", false}, {"error", "timeout"}};
  co_return result_of(std::get<0>(raced));
}

}  // namespace pelorix::session

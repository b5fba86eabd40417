/*
 * Turns the budget setting into bytes and hands out tickets from two semaphores: one for replies
 * that have room, one that limits how many bytes may queue for it.
 */
#include "server/reply_budget.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/race.hpp"

namespace pelorix {

std::optional<std::size_t> reply_budget_with(std::string_view value) {
  std::size_t mib = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mib);
  // from_chars stops at the first foreign character, so "64M" is caught by the end check.
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  if (mib < 1 || mib > kReplyBudgetMaxMib) return std::nullopt;
  return mib << 20;
}

awaitable<std::optional<ReplyBudget::Ticket>> ReplyBudget::take(std::size_t bytes, std::chrono::milliseconds wait,
                                                                 AsyncEvent& cut) {
  // A request above the capacity could never be granted, so it is cut to the capacity; zero counts
  // as one.
  const std::size_t units = std::clamp<std::size_t>(bytes, 1, capacity());
  if (auto now = held_.try_acquire(units)) co_return std::move(*now);
  // The seat lives in this coroutine's frame and is given back on every way out.
  auto seat = waiting_.try_acquire(units);
  if (!seat) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto racing = race(held_.acquire(units), timer.async_wait(asio::use_awaitable), cut.wait());  // named first
  auto first = co_await std::move(racing);
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace pelorix

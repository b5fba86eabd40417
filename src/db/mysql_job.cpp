/*
 * Holds the non-template steps of a MySQL job: waiting for a pool turn before the work, and
 * choosing the exception after a stop.
 */
#include "db/mysql_job.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/race.hpp"

namespace pelorix::db::job_detail {

awaitable<std::optional<AsyncSemaphore::Permit>> wait_turn(std::shared_ptr<MysqlPool> pool,
                                                           Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return std::nullopt;
  if (auto now = pool->turns().try_acquire()) co_return std::move(*now);
  const auto& settings = pool->settings();
  // The earlier limit wins. With 30 s to the deadline and a 10 s pool wait, it throws after 10 s;
  // with 4 s to the deadline, it returns nullopt after 4 s.
  const auto give_up = std::min(deadline, Clock::now() + settings.acquire_timeout);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(give_up);
  auto turn = pool->turns().acquire();
  auto passed = timer.async_wait(asio::use_awaitable);
  // Index 0 means the turn came first; otherwise the timer did.
  auto first = co_await race(std::move(turn), std::move(passed));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (give_up == deadline) co_return std::nullopt;
  throw MysqlError(pool->wait_timeout_text());
}

std::exception_ptr failure(std::exception_ptr ep, WatchStop stop) {
  if (stop == WatchStop::Stopped) return std::make_exception_ptr(MysqlError("连接已断开，语句已中止"));
  if (stop == WatchStop::Deadline) return std::make_exception_ptr(MysqlError("连接 MySQL 服务器超时"));
  return ep;
}

}  // namespace pelorix::db::job_detail

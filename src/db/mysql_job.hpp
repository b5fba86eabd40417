// mysql_job: one piece of blocking work of a MySQL console (a statement,
// opening the pool, ending a statement), run within a deadline.
//
// The job waits for a turn of the console's pool on the coroutine side
// (MysqlPool::turns, no thread held), then runs on a seat of the
// remote-calls pool (base/runtime.hpp) with a connection borrowed for it
// and a MysqlWatch that ends the exchange at the deadline, or when the
// console is closed. The turn and the seat are given back by the thread
// when it is done, not when the caller stops waiting, so a console never
// has more threads than turns.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "db/mysql_pool.hpp"
#include "db/mysql_watch.hpp"
#include "base/offload_within.hpp"
#include "base/runtime.hpp"

namespace pelorix::db {

namespace job_detail {

using Clock = std::chrono::steady_clock;

// The turn a job holds and the thread it uses; members in this order, so the
// seat and the turn are given back before the pool may go.
struct Claim {
  std::shared_ptr<MysqlPool> pool;
  AsyncSemaphore::Permit turn;
  RemoteSeat seat;
};

// A turn before `deadline`, or none when the deadline passed first, or
// MysqlError "等待连接池超时（10s）" when the pool's own wait passed first.
awaitable<std::optional<AsyncSemaphore::Permit>> wait_turn(std::shared_ptr<MysqlPool> pool,
                                                           Clock::time_point deadline);

// The exception a job's failure leaves with, given why its watch ended it:
// a closed console or a connect past the pool's time-out in our words,
// anything else as it is.
std::exception_ptr failure(std::exception_ptr ep, WatchStop stop);

}  // namespace job_detail

// Runs fn(MysqlLease&, MysqlWatch&) before `deadline`; nullopt when the
// deadline passes first (while waiting, connecting or running). fn's own
// exceptions come back as they are, except that a failure caused by the
// console being closed is MysqlError "连接已断开，语句已中止". A connection
// whose exchange the watch ended, or whose caller gave up, is discarded.
template <class F>
auto mysql_job(std::shared_ptr<MysqlPool> pool, std::chrono::steady_clock::time_point deadline, F fn)
    -> awaitable<std::optional<std::invoke_result_t<F&, MysqlLease&, MysqlWatch&>>> {
  using R = std::invoke_result_t<F&, MysqlLease&, MysqlWatch&>;
  using job_detail::Clock;
  auto turn = co_await job_detail::wait_turn(pool, deadline);
  if (!turn) co_return std::nullopt;
  job_detail::Claim claim{pool, std::move(*turn), RemoteSeat()};
  auto run = [claim = std::move(claim), deadline,
              fn = std::move(fn)](const std::atomic<bool>& abandoned) mutable -> std::optional<R> {
    MysqlPool& p = *claim.pool;
    const auto connect_by = std::min(deadline, Clock::now() + p.settings().acquire_timeout);
    std::optional<MysqlLease> lease;
    WatchStop stop = WatchStop::None;
    try {
      {
        MysqlWatch connecting(connect_by, {&abandoned, &p.closing()});
        try {
          lease.emplace(p.acquire(connect_by));
        } catch (...) {
          stop = connecting.stopped();
          throw;
        }
      }
      MysqlWatch watch(deadline, {&abandoned, &p.closing()});
      try {
        std::optional<R> out(fn(*lease, watch));
        stop = watch.stopped();
        if (abandoned || stop != WatchStop::None) lease->discard();
        if (stop == WatchStop::Deadline) out.reset();
        return out;
      } catch (...) {
        stop = watch.stopped();
        throw;
      }
    } catch (...) {
      if (lease && (abandoned || stop != WatchStop::None)) lease->discard();
      if (stop == WatchStop::Deadline && Clock::now() >= deadline) return std::nullopt;
      std::rethrow_exception(job_detail::failure(std::current_exception(), stop));
    }
  };
  auto done = co_await offload_within(remote_pool(), deadline - Clock::now(), std::move(run));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

}  // namespace pelorix::db

// offload_within: run a blocking call on a pool, but wait for it at most a
// given time. For calls into libraries that wait on a remote peer and cannot
// be interrupted from outside (a curl request, a MariaDB statement): the
// caller gets its answer, or nullopt at the deadline, and the call that was
// given up finishes on its own thread later, told so by its `abandoned` flag
// so it can wind down (end the remote command, discard its connection).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "base/runtime.hpp"

namespace pelorix {

namespace detail {
// The shared state of one offload_within: the waiting caller's handler and
// the deadline's timer. (A namespace-scope template: GCC 12 fails on a local
// struct inside the initiating lambda.)
template <class Handler, class Executor>
struct OffloadRace {
  OffloadRace(Handler h, Executor e) : handler(std::move(h)), ex(e), timer(e) {}
  Handler handler;
  Executor ex;
  asio::steady_timer timer;
  std::atomic<bool> settled{false};
  std::atomic<bool> abandoned{false};
};
}  // namespace detail

// `fn` is called as fn(const std::atomic<bool>& abandoned) on `pool`. Its
// exception reaches the caller when it ends before the deadline.
template <class F>
auto offload_within(asio::thread_pool& pool, std::chrono::nanoseconds limit, F fn)
    -> awaitable<std::optional<std::invoke_result_t<F&, const std::atomic<bool>&>>> {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  using Signature = void(std::exception_ptr, std::optional<R>);
  // No time at all: given up before it starts (a race with a zero timer
  // would let a quick call win now and then).
  if (limit <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
  // Whichever comes first, the call's end or the deadline, completes the
  // wait; `settled` makes sure only one of them does.
  auto op = asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [limit](auto handler, asio::thread_pool* pool, F fn) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using Race = detail::OffloadRace<decltype(handler), decltype(ex)>;
        auto race = std::make_shared<Race>(std::move(handler), ex);
        race->timer.expires_after(limit);
        race->timer.async_wait([race](boost::system::error_code ec) {
          if (ec || race->settled.exchange(true)) return;
          race->abandoned = true;
          asio::post(race->ex, [h = std::move(race->handler)]() mutable { h(nullptr, std::nullopt); });
        });
        asio::post(*pool, [race, fn = std::move(fn)]() mutable {
          std::optional<R> out;
          std::exception_ptr ep;
          try {
            out.emplace(fn(race->abandoned));
          } catch (...) {
            ep = std::current_exception();
          }
          if (race->settled.exchange(true)) return;
          asio::post(race->ex, [race, ep, out = std::move(out)]() mutable {
            race->timer.cancel();
            auto h = std::move(race->handler);
            h(ep, std::move(out));
          });
        });
      },
      asio::use_awaitable, &pool, std::move(fn));
  co_return co_await std::move(op);
}

}  // namespace pelorix

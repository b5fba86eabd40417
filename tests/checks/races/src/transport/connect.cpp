// The cases scripts/check-races must judge: each line marked "flagged"
// must be reported, and no other. Read by `scripts/check-cases races`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>  // flagged
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/race.hpp"

namespace asio = boost::asio;
namespace ex = boost::asio::experimental;
using asio::awaitable;

// Declared without bodies: one awaitable with a value and one without, for the cases below.
awaitable<int> step();
awaitable<void> rest();

// A task against a timer, built straight from the parallel group. Neither operation has started
// before async_wait is awaited.
awaitable<void> raced_by_hand(std::chrono::milliseconds limit) {
  auto io = co_await asio::this_coro::executor;
  asio::steady_timer timer(io, limit);
  auto task = asio::co_spawn(io, step(), asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = ex::make_parallel_group(std::move(task), std::move(wait));  // flagged
  auto racing = group.async_wait(ex::wait_for_one(), asio::use_awaitable);  // flagged
  // A named awaitable has to be moved into co_await, because it cannot be copied.
  co_await std::move(racing);
}

awaitable<void> raced_with_operators() {
  using namespace asio::experimental::awaitable_operators;
  // The result would be a variant of int and monostate, the latter standing for the void side.
  auto either = step() || rest();  // flagged
  co_await std::move(either);
}

awaitable<void> joined_with_operators() {
  using asio::experimental::awaitable_operators::operator&&;  // flagged
  auto joined = step() && rest();  // flagged
  co_await std::move(joined);
}

// The same two joins made through race and both carry no mark, so a report on these lines is a
// wrong one.
awaitable<void> through_the_helpers() {
  auto racing = race(step(), rest());
  co_await std::move(racing);
  auto joined = both(step(), rest());
  co_await std::move(joined);
}

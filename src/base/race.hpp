// race: the first of several awaitables to finish, or to throw, decides.
//
// Boost's `operator||` on awaitables waits for one *success*: when one side
// throws it keeps waiting for the other, so a failed model request raced
// against a cancellation that never comes hangs for good. `race` ends on the
// first completion of any kind. The losers are cancelled (terminal
// cancellation through their slots) and awaited before it returns, so
// nothing they own outlives the call. A raced operation must therefore end
// when cancelled: Asio's own operations do; hand-made waits must honour
// their cancellation slot.
//
// Costs what `||` costs: one parallel group of co_spawned awaitables.
// `both` is Boost's `&&`, which does end at the first exception. This file
// alone uses the parallel-group and awaitable-operator machinery;
// `scripts/check-races` keeps every other use out of the tree.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelorix {

namespace race_detail {
template <class T>
struct slot {
  using type = T;
};
template <>
struct slot<void> {
  using type = std::monostate;
};

// Where operation I's exception_ptr sits in the group's flat result tuple
// (after the completion order): a void operation gives (ep), any other
// (ep, value).
template <class... T>
constexpr std::array<std::size_t, sizeof...(T)> offsets() {
  std::array<std::size_t, sizeof...(T)> out{};
  std::size_t at = 1;
  std::size_t i = 0;
  ((out[i++] = at, at += std::is_void_v<T> ? 1 : 2), ...);
  return out;
}

template <std::size_t I, class Ti, std::size_t Off, class Result, class Tuple>
Result take(Tuple& results) {
  if (std::exception_ptr ep = std::get<Off>(results)) std::rethrow_exception(ep);
  if constexpr (std::is_void_v<Ti>) {
    return Result(std::in_place_index<I>);
  } else {
    return Result(std::in_place_index<I>, std::move(std::get<Off + 1>(results)));
  }
}

// The winner's value or exception, through a table of one taker per
// operation (the group always names one of them).
template <class Result, class... T, class Tuple, std::size_t... I>
Result pick(Tuple& results, std::index_sequence<I...>) {
  constexpr auto at = offsets<T...>();
  using Taker = Result (*)(Tuple&);
  constexpr Taker takers[] = {&take<I, std::tuple_element_t<I, std::tuple<T...>>, at[I], Result, Tuple>...};
  return takers[std::get<0>(results)[0]](results);
}
}  // namespace race_detail

// The variant `race` yields: alternative I is operation I's value
// (std::monostate for a void operation).
template <class... T>
using race_result = std::variant<typename race_detail::slot<T>::type...>;

// Runs every operation at once on the caller's executor. The first to
// complete decides: its value is returned as alternative I of the variant,
// or its exception is rethrown. The others are cancelled and awaited first.
// A value a loser produced before its cancellation landed is dropped, as
// with `||`: race only operations whose late results may be lost, or keep
// such results inside the operation's own state.
template <class... T>
boost::asio::awaitable<race_result<T...>> race(boost::asio::awaitable<T>... ops) {
  static_assert(sizeof...(T) >= 2, "race needs at least two operations");
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // The group owns the spawned operations.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(ops), asio::deferred)...);
  auto results = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return race_detail::pick<race_result<T...>, T...>(results, std::index_sequence_for<T...>{});
}

// race, run on `ex` (a strand, so that cancellation never races an
// operation's own completion). The race itself moves there, not only its
// operations: with the group on one executor and the operations spawned on
// another, an operation that completes before the others have started
// leaves them cancelled before their first step, and Boost 1.81 then
// throws out of the runtime instead of completing the group.
template <class Executor, class... T>
boost::asio::awaitable<race_result<T...>> race_on(Executor ex, boost::asio::awaitable<T>... ops) {
  namespace asio = boost::asio;
  auto racing = race(std::move(ops)...);
  co_return co_await asio::co_spawn(ex, std::move(racing), asio::use_awaitable);
}

// Runs two operations at once and ends when both have, or at the first
// exception, which cancels the other (it is awaited before the exception
// is rethrown). Yields what both yield: nothing, the one value, or the pair
// of values as a tuple.
template <class A, class B>
auto both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  return std::move(a) && std::move(b);
}

}  // namespace pelorix

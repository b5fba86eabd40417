// The one place the machinery may be used: scripts/check-cases races.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

// Both tasks run on the caller's executor. The first to finish cancels the other, and the wait
// ends once both have completed. What the group reports, values and exceptions alike, is dropped
// here.
template <class A, class B>
boost::asio::awaitable<void> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  // With deferred, co_spawn hands back an operation that starts when the group is waited on.
  auto group = boost::asio::experimental::make_parallel_group(boost::asio::co_spawn(ex, std::move(a), boost::asio::deferred),
                                                              boost::asio::co_spawn(ex, std::move(b), boost::asio::deferred));
  co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

template <class A, class B>
auto both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  // An awaitable is move-only, hence the moves. A failure on one side cancels the other and is
  // rethrown.
  return std::move(a) && std::move(b);
}

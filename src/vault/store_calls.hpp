// Store work from vault coroutines, run on the blocking pool.
//
// GCC 12 destroys a closure with non-trivial captures twice when it is a
// temporary inside a co_await expression (StorePool::run builds exactly
// such a closure around its pool handle, which then loses a reference).
// Here the job is a named local, which GCC handles correctly; callers pass
// lambdas that capture by reference only.
#pragma once

#include <type_traits>
#include <utility>

#include "server/runtime.hpp"
#include "store/pool.hpp"

namespace pelorix::vault {

// fn(Connection&) on a borrowed connection.
template <class F>
auto store_call(const store::StorePool& pool, F fn) -> awaitable<std::invoke_result_t<F&, store::Connection&>> {
  auto job = [pool, fn = std::move(fn)]() mutable { return pool.with(fn); };
  co_return co_await offload(std::move(job));
}

// fn(Connection&) inside one BEGIN IMMEDIATE transaction: committed when fn
// returns, rolled back when it throws.
template <class F>
auto store_transaction(const store::StorePool& pool, F fn)
    -> awaitable<std::invoke_result_t<F&, store::Connection&>> {
  auto job = [pool, fn = std::move(fn)]() mutable { return pool.transact(fn, store::TxMode::Immediate); };
  co_return co_await offload(std::move(job));
}

}  // namespace pelorix::vault

// redis_decode: what a Redis reply becomes (checked for error replies and
// shapes, turned into a view or its JSON text) is worked out where
// cpu_work says: a long reply's on the CPU pool, which also frees it, so
// the connection loop that read it goes on serving its other connections.
#pragma once

#include <type_traits>
#include <utility>

#include "base/runtime.hpp"
#include "db/redis_reply.hpp"

namespace pelorix::db {

// fn(RedisReply&) on `reply`; its exceptions reach the caller.
template <class F>
auto redis_decode(RedisReply reply, F fn) -> awaitable<std::invoke_result_t<F&, RedisReply&>> {
  const std::size_t weight = redis_reply_weight_up_to(reply, kInlineWorkBytes);  // weighed first (see cpu_work)
  auto decoding = cpu_work(weight, [reply = std::move(reply), fn = std::move(fn)]() mutable { return fn(reply); });
  co_return co_await std::move(decoding);
}

}  // namespace pelorix::db

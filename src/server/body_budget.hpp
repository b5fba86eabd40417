// BodyBudget: how much memory large request bodies may take at once, across
// all connections. A request whose body is large takes what the body will
// cost from the budget before the body is read and gives it back when its
// reply is ready, so concurrent large bodies wait their turn instead of
// exhausting memory. The budget is a semaphore of bytes, so waiters are
// served in arrival order (a large body is not starved by small ones) and a
// wait given up (its connection gone) takes nothing; a body larger than the
// whole budget takes all of it and so proceeds alone, never waiting for room
// that cannot come.
#pragma once

#include <algorithm>
#include <cstddef>

#include "base/async_semaphore.hpp"

namespace pelorix {

// Bodies below this size are read without the budget: they cost little and
// must never wait behind a large one.
inline constexpr std::size_t kLargeBodyBytes = 1u << 20;
inline constexpr std::size_t kBodyBudgetBytes = 512u << 20;
// What a body costs while it is served, in multiples of its length: its
// text, kept until the parameters are read from it, a parameter as long as
// the body, and what the command makes of that.
inline constexpr std::size_t kBodyCostFactor = 3;

class BodyBudget {
 public:
  // Bytes held for one request; given back when destroyed.
  using Ticket = AsyncSemaphore::Permit;

  explicit BodyBudget(std::size_t capacity = kBodyBudgetBytes) : bytes_(capacity) {}

  // Completes once `bytes` (at most the capacity) are held for the caller.
  awaitable<Ticket> take(std::size_t bytes) {
    return bytes_.acquire(std::clamp<std::size_t>(bytes, 1, bytes_.capacity()));
  }

  std::size_t held() const { return bytes_.held(); }

 private:
  AsyncSemaphore bytes_;
};

}  // namespace pelorix

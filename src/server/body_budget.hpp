// BodyBudget: how much memory large request bodies may take at once, across
// all connections. A body pays for what has arrived, not for what it
// declares: once it passes kLargeBodyBytes it holds kBodyCostFactor times
// its bytes so far, taken a slice ahead of them as they come, and gives it
// all back when its reply is ready. So a slow body holds only what it has
// sent, a header that declares a large body and sends nothing holds
// nothing, and nobody waits behind a body that is not arriving.
//
// The budget is a semaphore of bytes: waiters are served in arrival order
// (a large body is not starved by small ones), and a wait given up (its
// connection gone, its time for room over) takes nothing. A body whose
// cost would pass the whole budget holds all of it and so proceeds alone.
// Two bodies that each hold part and wait for the rest cannot both wait for
// good: each wait for room is bounded (HttpLimits::room_wait), and the one
// refused gives its part back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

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
// How far ahead of the arrived bytes one payment reaches.
inline constexpr std::uint64_t kBodySlice = 1u << 20;

class BodyBudget {
 public:
  // Bytes held for one request; given back when destroyed.
  using Ticket = AsyncSemaphore::Permit;

  explicit BodyBudget(std::size_t capacity = kBodyBudgetBytes) : bytes_(capacity) {}

  // Completes once `bytes` (1 to the capacity) are held for the caller.
  awaitable<Ticket> take(std::size_t bytes) { return bytes_.acquire(std::clamp<std::size_t>(bytes, 1, capacity())); }

  std::size_t capacity() const { return bytes_.capacity(); }
  std::size_t held() const { return bytes_.held(); }

 private:
  AsyncSemaphore bytes_;
};

// What a body holds once its first `covered` bytes are paid for: nothing
// up to kLargeBodyBytes, then kBodyCostFactor times them, at most `capacity`.
inline std::size_t body_cost(std::uint64_t covered, std::size_t capacity) {
  if (covered <= kLargeBodyBytes) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(covered * kBodyCostFactor, capacity));
}

// How many of a body's bytes the next payment covers, when `received` have
// arrived, the next read may bring up to `piece` more, and the body has at
// most `most` (its declared length, or the body limit).
inline std::uint64_t next_cover(std::uint64_t received, std::uint64_t piece, std::uint64_t most) {
  return std::min(received + piece + kBodySlice, most);
}

}  // namespace pelorix

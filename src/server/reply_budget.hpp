// ReplyBudget: how much memory large replies may take while they wait on
// their clients, across all connections. A reply of kLargeReplyBytes or
// more holds its size from the moment it is ready (or from before it is
// built, when its command knows its size: server/reply_room.hpp) until its
// last byte has gone out (or its connection has ended), so any number of
// clients that never read cost at most the budget together.
//
// A reply that finds no room waits for it, a bounded time, in a waiting
// room of the same size: waiting replies are in memory too, so they are
// counted as well, and the two together bound what replies hold. A reply
// that finds the waiting room full, or no room in time, is dropped and its
// client answered 503 instead (server/http_types.hpp, busy_response): its
// command has run, but the server keeps answering everybody else rather
// than holding more than the budget. Waiters are served in arrival order;
// a reply larger than the whole budget takes all of it and so goes out
// alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/async_event.hpp"
#include "base/async_semaphore.hpp"
#include "base/reply_room.hpp"  // kLargeReplyBytes

namespace pelorix {

inline constexpr std::size_t kReplyBudgetBytes = 64u << 20;

// The environment variable that sets the budget, in whole MiB from 1 to
// kReplyBudgetMaxMib; listed in --help and the README.
inline constexpr const char* kReplyBudgetEnv = "PELORIX_REPLY_BUDGET_MIB";
inline constexpr std::size_t kReplyBudgetMaxMib = 65536;

// The budget in bytes that `value` names; none when it is not a whole
// number of MiB in that range.
std::optional<std::size_t> reply_budget_with(std::string_view value);

class ReplyBudget {
 public:
  // Bytes held for one reply; given back when destroyed.
  using Ticket = AsyncSemaphore::Permit;

  explicit ReplyBudget(std::size_t capacity = kReplyBudgetBytes) : held_(capacity), waiting_(capacity) {}

  // Room for a reply of `bytes` (at most the capacity is taken): at once,
  // or within `wait` when the waiting room has space for it; none when it
  // has not, when `wait` passes first, or when `cut` is raised meanwhile.
  awaitable<std::optional<Ticket>> take(std::size_t bytes, std::chrono::milliseconds wait, AsyncEvent& cut);

  std::size_t capacity() const { return held_.capacity(); }
  std::size_t held() const { return held_.held(); }

 private:
  AsyncSemaphore held_;
  AsyncSemaphore waiting_;
};

}  // namespace pelorix

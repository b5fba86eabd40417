// AsyncHandoff: one value handed from whoever decides to one waiting taker,
// such as the user's answer to a confirmation a job is waiting for. A store
// replaces the value (or empties the slot); a take removes it, so one value
// answers exactly one take, and a value emptied before it was taken answers
// none. Waiters are served oldest first.
#pragma once

#include <optional>
#include <utility>

#include "base/awaitable.hpp"
#include "base/waiter_queue.hpp"

namespace pelorix {

template <class T>
class AsyncHandoff {
 public:
  // Replaces the value; a value wakes the takers, the oldest gets it.
  void store(std::optional<T> value) {
    auto lock = queue_.lock();
    value_ = std::move(value);
    if (value_) queue_.wake_front(lock);
  }

  // The value stored since the slot was last emptied, taken out, or the
  // next one stored. Throws operation_aborted when cancelled.
  awaitable<T> take() {
    std::optional<T> got;
    while (!got) {
      auto waiting = queue_.wait([this, &got](const WaiterQueue::Lock&) {
        if (!value_) return false;
        got = std::exchange(value_, std::nullopt);
        return true;
      });
      co_await std::move(waiting);
    }
    co_return std::move(*got);
  }

  std::optional<T> peek() const {
    auto lock = queue_.lock();
    return value_;
  }

 private:
  std::optional<T> value_;  // guarded by queue_'s lock
  WaiterQueue queue_;       // last, so it is destroyed first
};

}  // namespace pelorix

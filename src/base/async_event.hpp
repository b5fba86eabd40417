// AsyncEvent: a one-shot signal, such as a tab's stop or a job's
// cancellation. Any thread may raise it; coroutines wait for it, typically
// racing the wait against their next read, so a wait ends promptly
// (operation_aborted) when it loses the race.
#pragma once

#include "base/awaitable.hpp"
#include "base/waiter_queue.hpp"

namespace pelorix {

class AsyncEvent {
 public:
  // Raises the signal and wakes every waiter. Idempotent.
  void raise();
  bool raised() const;
  // Completes once the signal is raised (at once when it already is).
  awaitable<void> wait();

 private:
  bool raised_ = false;  // guarded by queue_'s lock
  WaiterQueue queue_;    // last, so it is destroyed first
};

}  // namespace pelorix

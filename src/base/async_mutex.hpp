// AsyncMutex: a lock that coroutines wait for without blocking a thread,
// served in arrival order; a semaphore of one. A wait that loses a race
// leaves the queue at once. Never to be held by a plain thread.
#pragma once

#include <optional>

#include "base/async_semaphore.hpp"

namespace pelorix {

class AsyncMutex {
 public:
  // Releases the lock when destroyed or reset.
  using Guard = AsyncSemaphore::Permit;

  // Waits until the lock is free and takes it; throws operation_aborted
  // when the wait is cancelled.
  awaitable<Guard> lock() { return gate_.acquire(1); }
  // Takes the lock when it is free and nobody waits; never waits.
  std::optional<Guard> try_lock() { return gate_.try_acquire(1); }

 private:
  AsyncSemaphore gate_{1};
};

}  // namespace pelorix

// AsyncSemaphore: a fixed number of units (permits, bytes) that coroutines
// wait for without blocking a thread. Waiters are served strictly in arrival
// order: a request is never overtaken by a later one, so a large one is not
// starved by small ones. A wait cancelled through the awaiting coroutine's
// cancellation slot leaves the queue, takes nothing and throws
// operation_aborted; those it was holding up are served at once.
#pragma once

#include <cstddef>
#include <optional>

#include "base/awaitable.hpp"
#include "base/waiter_queue.hpp"

namespace pelorix {

class AsyncSemaphore {
 public:
  // Units held by one caller; given back when destroyed or reset.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { reset(); }
    void reset() noexcept;
    std::size_t units() const noexcept { return units_; }
    // Takes over the units of `other`, a permit of the same semaphore (or
    // an empty one), so that they are given back together.
    void merge(Permit&& other) noexcept;

   private:
    friend class AsyncSemaphore;
    Permit(AsyncSemaphore* owner, std::size_t units) : owner_(owner), units_(units) {}
    AsyncSemaphore* owner_ = nullptr;
    std::size_t units_ = 0;
  };

  explicit AsyncSemaphore(std::size_t capacity);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits until `units` (1 to the capacity) are free and every earlier
  // waiter has been served, and takes them. Throws std::invalid_argument
  // for a count that could never be served.
  awaitable<Permit> acquire(std::size_t units = 1);
  // Takes `units` when they are free and nobody waits; never waits.
  std::optional<Permit> try_acquire(std::size_t units = 1);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t held() const;

 private:
  void check_units(std::size_t units) const;
  bool take_locked(const WaiterQueue::Lock& held, std::size_t units);
  void give_back(std::size_t units);
  void serve_locked(const WaiterQueue::Lock& held);

  const std::size_t capacity_;
  std::size_t held_ = 0;  // guarded by queue_'s lock
  WaiterQueue queue_;     // last, so it is destroyed first (see waiter_queue.hpp)
};

}  // namespace pelorix

// WaiterQueue: the coroutines waiting on one asynchronous primitive, oldest
// first. It is the one waiting mechanism under AsyncSemaphore, AsyncMutex,
// AsyncEvent and AsyncHandoff: each keeps its own state under the queue's
// lock, says in `wait`'s admission test whether a caller may go on at once,
// and wakes waiters from the front when its state allows.
//
// Guarantees
// - A woken waiter resumes on its own executor, never inside the call that
//   woke it (completions are posted), and that executor counts as busy while
//   it waits, so its io_context does not run out of work under it.
// - A wait cancelled through the awaiting coroutine's cancellation slot (the
//   losing side of a race) leaves the queue at once and throws
//   operation_aborted; the primitive's `on_leave` then runs under the lock,
//   so what the cancelled waiter was holding up goes to those behind it.
// - A waiter that was woken before its cancellation landed completes
//   normally: whatever the primitive handed it is its to give back.
// - A queue destroyed with waiters wakes them with operation_aborted. A
//   cancellation that arrives after that finds nothing and does nothing.
//
// A primitive declares its queue after the state that `on_leave` touches,
// so the queue (and with it any late cancellation) is gone first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/awaitable.hpp"

namespace pelorix {

class WaiterQueue {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // `on_leave` runs with the lock held each time a waiter leaves by
  // cancellation.
  explicit WaiterQueue(std::function<void(const Lock&)> on_leave = {});
  ~WaiterQueue();
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  // The lock under which the primitive keeps its own state.
  [[nodiscard]] Lock lock() const;

  // Returns at once when `admit`, called with the lock held, says the
  // caller may go on (admit takes what the caller waits for as it says
  // so); otherwise joins the back of the queue and returns once woken.
  // `need` is what the waiter asks for, as front_need() reports it.
  // Throws operation_aborted when cancelled or when the queue is destroyed.
  awaitable<void> wait(std::function<bool(const Lock&)> admit, std::size_t need = 1);

  // These take the lock returned by lock() as proof that it is held.
  bool empty(const Lock& held) const;
  std::size_t size(const Lock& held) const;
  // What the oldest waiter asked for; the queue must not be empty.
  std::size_t front_need(const Lock& held) const;
  // Wakes the oldest waiter without error.
  void wake_front(const Lock& held);
  // Wakes every waiter without error.
  void wake_all(const Lock& held);

 private:
  struct State;
  static void cancel(State& state, std::uint64_t id);
  void check(const Lock& held) const;

  std::shared_ptr<State> state_;
};

}  // namespace pelorix

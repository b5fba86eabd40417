// AsyncEvent (see async_event.hpp).
#include "base/async_event.hpp"

namespace pelorix {

// Guards one flag with the waiter queue's lock, so a raise cannot fall between a waiter's check
// and its sleep.
void AsyncEvent::raise() {
  auto lock = queue_.lock();
  raised_ = true;
  queue_.wake_all(lock);
}

bool AsyncEvent::raised() const {
  auto lock = queue_.lock();
  return raised_;
}

awaitable<void> AsyncEvent::wait() {
  return queue_.wait([this](const WaiterQueue::Lock&) { return raised_; });
}

}  // namespace pelorix

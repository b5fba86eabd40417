// AsyncSemaphore (see async_semaphore.hpp). Units freed, or a cancelled
// waiter leaving the front, go to waiters from the front for as long as the
// oldest one fits; the grant is made under the lock before the waiter
// resumes, so nobody can take the units in between.
#include "base/async_semaphore.hpp"

#include <cassert>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelorix {

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), units_(std::exchange(other.units_, 0)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

void AsyncSemaphore::Permit::merge(Permit&& other) noexcept {
  if (other.units_ == 0) return;
  assert(!owner_ || owner_ == other.owner_);
  if (!owner_) owner_ = other.owner_;
  units_ += std::exchange(other.units_, 0);
  other.owner_ = nullptr;
}

void AsyncSemaphore::Permit::reset() noexcept {
  if (owner_ && units_ > 0) owner_->give_back(units_);
  owner_ = nullptr;
  units_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t capacity)
    : capacity_(capacity), queue_([this](const WaiterQueue::Lock& held) { serve_locked(held); }) {}

void AsyncSemaphore::check_units(std::size_t units) const {
  if (units == 0 || units > capacity_)
    throw std::invalid_argument("semaphore request of " + std::to_string(units) + " units, capacity " +
                                std::to_string(capacity_));
}

bool AsyncSemaphore::take_locked(const WaiterQueue::Lock& held, std::size_t units) {
  // Nobody overtakes a waiter, even when the units would fit.
  if (!queue_.empty(held) || held_ + units > capacity_) return false;
  held_ += units;
  return true;
}

awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t units) {
  check_units(units);
  co_await queue_.wait([this, units](const WaiterQueue::Lock& held) { return take_locked(held, units); }, units);
  co_return Permit(this, units);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire(std::size_t units) {
  check_units(units);
  auto lock = queue_.lock();
  if (!take_locked(lock, units)) return std::nullopt;
  return Permit(this, units);
}

std::size_t AsyncSemaphore::held() const {
  auto lock = queue_.lock();
  return held_;
}

void AsyncSemaphore::give_back(std::size_t units) {
  auto lock = queue_.lock();
  held_ -= units;
  serve_locked(lock);
}

void AsyncSemaphore::serve_locked(const WaiterQueue::Lock& held) {
  while (!queue_.empty(held) && held_ + queue_.front_need(held) <= capacity_) {
    held_ += queue_.front_need(held);
    queue_.wake_front(held);
  }
}

}  // namespace pelorix

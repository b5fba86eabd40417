// Guarded<T>: a value that is only reachable while its lock is held, so a
// tab field cannot be touched without its guard. Sections are short and never
// span a co_await. The lock is a checked one (base/checked_mutex.hpp): in
// debug builds reaching the same guard again from inside fn aborts instead
// of deadlocking.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/checked_mutex.hpp"

namespace pelorix::terminal {

template <class T, class Mutex = CheckedMutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Runs fn(T&) under the exclusive lock and returns its result.
  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  // Runs fn(const T&) under the shared lock (the exclusive one for a plain mutex).
  template <class F>
  decltype(auto) read(F&& fn) const {
    if constexpr (requires(Mutex& m) { m.lock_shared(); }) {
      std::shared_lock lock(mutex_);
      return std::forward<F>(fn)(std::as_const(value_));
    } else {
      std::unique_lock lock(mutex_);
      return std::forward<F>(fn)(std::as_const(value_));
    }
  }

 private:
  mutable Mutex mutex_;
  T value_;
};

}  // namespace pelorix::terminal

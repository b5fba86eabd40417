// AsyncGate: an asynchronous counting semaphore for coroutines. A waiter
// suspends instead of blocking its thread, so a burst of callers queues up
// without tying up I/O or blocking-pool threads. With one permit it is the
// async mutex that orders the vault's key operations.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "server/runtime.hpp"

namespace pelorix::vault {

class AsyncGate {
 public:
  explicit AsyncGate(std::size_t permits) : free_(permits) {}
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  // Held permit; released when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncGate* gate) : gate_(gate) {}
    Permit(Permit&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        gate_ = o.gate_;
        o.gate_ = nullptr;
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (gate_) gate_->release();
      gate_ = nullptr;
    }

   private:
    AsyncGate* gate_ = nullptr;
  };

  // Waits, first come first served, until a permit is free and takes it.
  awaitable<Permit> acquire();

 private:
  void release();

  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::function<void()>> waiters_;  // each resumes one waiter holding a permit
};

}  // namespace pelorix::vault

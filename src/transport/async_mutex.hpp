// AsyncMutex: a lock that coroutines wait for without blocking a thread.
// Waiters are served in arrival order. It orders work on one SSH
// connection (the connection lock) and the writes into one local terminal,
// and must never be held by a plain thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "server/runtime.hpp"

namespace pelorix {

class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // Waits until the lock is free and takes it.
  awaitable<Guard> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [ex, h] { asio::post(ex, [h] { (*h)(); }); };
          {
            std::lock_guard lock(mutex_);
            if (locked_) {
              waiters_.push_back(std::move(resume));
              return;
            }
            locked_ = true;
          }
          resume();
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the lock when it is free; never waits.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return std::optional<Guard>(std::in_place, this);
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the lock passes straight to the next waiter
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace pelorix

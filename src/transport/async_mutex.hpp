// AsyncMutex: a lock that coroutines wait for without blocking a thread.
// Waiters are served in arrival order. It orders work on one SSH
// connection (the connection lock) and the writes into one local terminal,
// and must never be held by a plain thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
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

  // Waits until the lock is free and takes it. A wait cancelled through the
  // awaiting coroutine's cancellation slot (the losing side of a race)
  // leaves the queue at once and throws operation_aborted.
  awaitable<Guard> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          // The slot is cleared before the waiter resumes, so no later
          // cancellation reaches a queue entry that has gone.
          Resume resume = [ex, h, slot](boost::system::error_code ec) mutable {
            asio::post(ex, [h, slot, ec]() mutable {
              if (slot.is_connected()) slot.clear();
              (*h)(ec);
            });
          };
          std::uint64_t id = 0;
          {
            std::lock_guard lock(mutex_);
            if (locked_) {
              id = next_id_++;
              waiters_.push_back(Waiter{id, std::move(resume)});
              if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel_wait(id); });
              return;
            }
            locked_ = true;
          }
          resume({});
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
  using Resume = std::function<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Resume resume;
  };

  void unlock() {
    Resume next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front().resume);
      waiters_.pop_front();
    }
    next({});  // the lock passes straight to the next waiter
  }

  void cancel_wait(std::uint64_t id) {
    Resume gone;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
      if (it == waiters_.end()) return;  // the lock has already passed to it
      gone = std::move(it->resume);
      waiters_.erase(it);
    }
    gone(asio::error::operation_aborted);
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace pelorix

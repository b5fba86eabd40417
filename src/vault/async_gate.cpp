/*
 * Hands permits to coroutines in arrival order: acquire takes a free one or queues a callback, and
 * release gives its permit to the front callback or adds it back to free_.
 */
#include "vault/async_gate.hpp"

#include <boost/asio/associated_executor.hpp>

namespace pelorix::vault {

awaitable<AsyncGate::Permit> AsyncGate::acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // std::function needs a copyable target; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Posting keeps the coroutine from running inside whoever calls resume, such as release().
        auto resume = [ex, shared] { asio::post(ex, [shared] { (*shared)(); }); };
        std::unique_lock lock(mutex_);
        if (free_ > 0) {
          --free_;
          lock.unlock();
          resume();
        } else {
          waiters_.emplace_back(std::move(resume));
        }
      },
      asio::use_awaitable);
  co_return Permit(this);
}

void AsyncGate::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The permit passes straight to the oldest waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Runs after the unlock; free_ stays as it was, since the permit was never free in between.
  next();
}

}  // namespace pelorix::vault

// BodyBudget; see body_budget.hpp.
#include "server/body_budget.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelorix {

// The timer's expiry lies at the end of time, so it serves as a wake-up signal rather than a
// clock.
struct BodyBudget::Waiter {
  explicit Waiter(asio::any_io_executor ex, std::size_t n) : timer(ex, asio::steady_timer::time_point::max()), bytes(n) {}
  asio::steady_timer timer;  // cancelled (on its own executor) when granted
  std::size_t bytes;
  bool granted = false;  // guarded by the budget's mutex
};

void BodyBudget::Ticket::release() {
  if (bytes_ == 0) return;
  std::size_t n = bytes_;
  bytes_ = 0;
  budget_->give_back(n);
}

awaitable<BodyBudget::Ticket> BodyBudget::take(std::size_t bytes) {
  const std::size_t n = std::clamp<std::size_t>(bytes, 1, capacity_);
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex, n);
  {
    std::lock_guard lock(mutex_);
    // A request that would fit still queues behind earlier waiters; otherwise small ones could
    // keep overtaking a large one.
    if (waiters_.empty() && held_ + n <= capacity_) {
      held_ += n;
      waiter->granted = true;
    } else {
      waiters_.push_back(waiter);
    }
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) break;
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Ticket(this, n);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  // Grants from the front until one does not fit: with capacity 10, held 4 and waiters of 5, 3 and
  // 1, the 5 is granted and the 3 ends the loop, though the 1 would fit.
  while (!waiters_.empty() && held_ + waiters_.front()->bytes <= capacity_) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    held_ += next->bytes;
    next->granted = true;
    // Timers are not thread-safe, so the cancel runs on the waiter's own executor; the captured
    // pointer keeps the waiter alive until then.
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }
}

}  // namespace pelorix

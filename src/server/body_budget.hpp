// BodyBudget: how much memory large request bodies may take at once, across
// all connections. A request whose body is large takes what the body will
// cost from the budget before the body is read and gives it back when its
// reply is ready, so concurrent large bodies wait their turn instead of
// exhausting memory. Waiters are served in arrival order (a large body is
// not starved by small ones); a body larger than the whole budget takes all
// of it and so proceeds alone, never waiting for room that cannot come.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "server/runtime.hpp"

namespace pelorix {

// Bodies below this size are read without the budget: they cost little and
// must never wait behind a large one.
inline constexpr std::size_t kLargeBodyBytes = 1u << 20;
inline constexpr std::size_t kBodyBudgetBytes = 512u << 20;
// What a body costs while it is served, in multiples of its length: its
// text, kept until the parameters are read from it, a parameter as long as
// the body, and what the command makes of that.
inline constexpr std::size_t kBodyCostFactor = 3;

class BodyBudget {
 public:
  // Bytes held for one request; given back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }

   private:
    friend class BodyBudget;
    Ticket(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit BodyBudget(std::size_t capacity = kBodyBudgetBytes) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Completes once `bytes` (at most the capacity) are held for the caller.
  // Must be awaited on a strand or a single-threaded executor: the wake-up
  // is posted to the caller's executor.
  awaitable<Ticket> take(std::size_t bytes);

  std::size_t held() const;

 private:
  struct Waiter;
  void give_back(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                        // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_, oldest first
};

}  // namespace pelorix

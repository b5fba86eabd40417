// WaiterQueue (see waiter_queue.hpp). Waiters are keyed by an increasing id,
// so the map's order is arrival order and a cancellation finds its entry
// without a scan. The cancellation handler holds the state weakly: it may
// run after the queue is gone, and then there is nothing left to do.
#include "base/waiter_queue.hpp"

#include <cassert>
#include <cstdint>
#include <map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace pelorix {
namespace {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
  std::size_t need;
  asio::any_io_executor executor;  // where the waiter resumes, kept busy
  Handler handler;
};

// Posted, never run in place: the waiter resumes on its own thread, and its
// cancellation slot is cleared only after any cancellation handler that is
// running has returned.
void complete_later(Waiter w, boost::system::error_code ec) {
  asio::post(w.executor, [h = std::move(w.handler), ec]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

}  // namespace

struct WaiterQueue::State {
  mutable std::mutex mu;
  std::function<void(const Lock&)> on_leave;  // guarded by mu
  bool closed = false;                        // guarded by mu
  std::uint64_t next_id = 0;                  // guarded by mu
  std::map<std::uint64_t, Waiter> waiters;    // guarded by mu, oldest first
};

WaiterQueue::WaiterQueue(std::function<void(const Lock&)> on_leave) : state_(std::make_shared<State>()) {
  state_->on_leave = std::move(on_leave);
}

WaiterQueue::~WaiterQueue() {
  std::map<std::uint64_t, Waiter> left;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->on_leave = nullptr;
    left.swap(state_->waiters);
  }
  for (auto& [id, w] : left) complete_later(std::move(w), asio::error::operation_aborted);
}

WaiterQueue::Lock WaiterQueue::lock() const { return Lock(state_->mu); }

void WaiterQueue::check(const Lock& held) const {
  assert(held.owns_lock() && held.mutex() == &state_->mu);
  (void)held;
}

bool WaiterQueue::empty(const Lock& held) const {
  check(held);
  return state_->waiters.empty();
}

std::size_t WaiterQueue::size(const Lock& held) const {
  check(held);
  return state_->waiters.size();
}

std::size_t WaiterQueue::front_need(const Lock& held) const {
  check(held);
  assert(!state_->waiters.empty());
  return state_->waiters.begin()->second.need;
}

void WaiterQueue::wake_front(const Lock& held) {
  check(held);
  auto it = state_->waiters.begin();
  if (it == state_->waiters.end()) return;
  Waiter w = std::move(it->second);
  state_->waiters.erase(it);
  complete_later(std::move(w), {});
}

void WaiterQueue::wake_all(const Lock& held) {
  check(held);
  std::map<std::uint64_t, Waiter> all;
  all.swap(state_->waiters);
  for (auto& [id, w] : all) complete_later(std::move(w), {});
}

void WaiterQueue::cancel(State& state, std::uint64_t id) {
  Lock lock(state.mu);
  auto it = state.waiters.find(id);
  if (it == state.waiters.end()) return;  // already woken: it completes normally
  Waiter w = std::move(it->second);
  state.waiters.erase(it);
  if (state.on_leave) state.on_leave(lock);
  complete_later(std::move(w), asio::error::operation_aborted);
}

awaitable<void> WaiterQueue::wait(std::function<bool(const Lock&)> admit, std::size_t need) {
  {
    Lock lock(state_->mu);
    if (!state_->closed && admit(lock)) co_return;  // no suspension when it may go on
  }
  // The initiation borrows what it needs and captures nothing that owns
  // (with this toolchain, by-value captures of an initiation run under
  // use_awaitable are destroyed once too often); this frame holds them.
  std::weak_ptr<State> weak = state_;
  State* state = state_.get();
  const std::function<bool(const Lock&)>* test = &admit;
  const std::weak_ptr<State>* watch = &weak;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [state, test, watch, need](auto handler) {
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Wrapping installs the wrapper's own cancellation state on the
        // handler's slot, so the cancellation handler goes on the wrapper's.
        Handler wrapped(std::move(handler));
        Lock lock(state->mu);
        // Asked again: the state may have changed since the first look.
        if (state->closed || (*test)(lock)) {
          auto ec = state->closed ? boost::system::error_code(asio::error::operation_aborted)
                                  : boost::system::error_code();
          lock.unlock();
          complete_later(Waiter{need, ex, std::move(wrapped)}, ec);
          return;
        }
        std::uint64_t id = state->next_id++;
        if (auto slot = wrapped.get_cancellation_slot(); slot.is_connected()) {
          slot.assign([weak = *watch, id](asio::cancellation_type) {
            if (auto s = weak.lock()) cancel(*s, id);
          });
        }
        state->waiters.emplace(id, Waiter{need, ex, std::move(wrapped)});
      },
      asio::use_awaitable);
}

}  // namespace pelorix

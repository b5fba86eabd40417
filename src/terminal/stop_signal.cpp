// StopSignal (see stop_signal.hpp). Completions are always posted to the
// waiter's own executor, never run inside raise() or a cancellation handler,
// so a waiter resumes on its own thread and its cancellation slot is cleared
// only after the cancellation handler has returned.
#include "terminal/stop_signal.hpp"

#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace pelorix::terminal {
namespace {

template <class H>
void complete_later(const asio::any_io_executor& ex, H handler, boost::system::error_code ec) {
  asio::post(ex, [h = std::move(handler), ec]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

}  // namespace

void StopSignal::raise() {
  std::map<std::uint64_t, Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    if (raised_) return;
    raised_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [id, w] : waiters) complete_later(w.executor, std::move(w.handler), {});
}

bool StopSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

void StopSignal::cancel_wait(std::uint64_t id) {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    w.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  complete_later(w->executor, std::move(w->handler), asio::error::operation_aborted);
}

awaitable<void> StopSignal::wait() {
  // Held across the suspension; the initiation below only borrows it (with
  // this toolchain, by-value captures of an initiation run under use_awaitable
  // are destroyed once too often, so it must capture nothing that owns).
  std::shared_ptr<StopSignal> self = shared_from_this();
  StopSignal* signal = self.get();
  // Completes without error when raised; use_awaitable rethrows the abort.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [signal](auto handler) {
        // Tracked, like any pending operation, so the waiter's context keeps running.
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Wrapping installs the wrapper's own cancellation state on the
        // handler's slot, so the cancellation handler goes on the wrapper's.
        Handler wrapped(std::move(handler));
        std::unique_lock lock(signal->mutex_);
        if (signal->raised_) {
          lock.unlock();
          complete_later(ex, std::move(wrapped), {});
          return;
        }
        std::uint64_t id = signal->next_id_++;
        if (auto slot = wrapped.get_cancellation_slot(); slot.is_connected()) {
          slot.assign([weak = signal->weak_from_this(), id](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel_wait(id);
          });
        }
        signal->waiters_.emplace(id, Waiter{ex, std::move(wrapped)});
      },
      asio::use_awaitable);
}

}  // namespace pelorix::terminal

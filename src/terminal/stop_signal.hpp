// StopSignal: a one-shot signal shared by a tab and the tasks working on it.
// Any thread may raise it; coroutines wait for it, typically racing the wait
// against their next read, so a wait must end promptly when it loses the race.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "server/runtime.hpp"

namespace pelorix::terminal {

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  // Raises the signal and completes every pending wait. Idempotent.
  void raise();
  bool raised() const;

  // Completes once the signal is raised (at once when it already is). A wait
  // cancelled through the awaiting coroutine's cancellation slot (the losing
  // side of a `||` race, say) ends with operation_aborted instead. The
  // signal must be owned by a shared_ptr.
  awaitable<void> wait();

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    asio::any_io_executor executor;  // where the waiter resumes
    Handler handler;
  };
  void cancel_wait(std::uint64_t id);

  mutable std::mutex mutex_;
  bool raised_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace pelorix::terminal

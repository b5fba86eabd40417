// Connection loops: io_contexts that are each run by one thread of their
// own. HTTP connections and forwarded clients are spread over them, and
// everything a connection does (its reads, the commands it runs, its reply,
// the WebSocket it may become) stays on its loop's thread; a forwarded
// client's bytes move on its SSH connection's thread once its channel is open.
// A connection that types into a terminal moves, between two requests, to
// the loop that terminal's output is pumped on (ConnectionHome in
// base/command.hpp), so a keystroke and its echo share one thread.
// Tasks that outlive a call stay on the shared io_context: jobs, and the pump
// of a tab that no socket viewed as it started (otherwise the pump runs on
// that socket's loop).
//
// Why: the shared io_context (runtime.hpp) wakes an idle thread on nearly
// every hand-off and lets each step of a request run on whichever thread
// takes it, so a no-op request cost each I/O thread about three wake-ups.
// A loop run by one thread keeps the steps of a request in that thread's own
// queue, and only a post from another thread (a pool's result, a pty's
// output for a socket) wakes it. The rule of the I/O threads holds here as
// well: nothing on a loop blocks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/awaitable.hpp"

namespace pelorix {

class IoLoops {
 public:
  // Each loop's reactor is made here (see prepare_reactor), and its thread
  // started; throws when either cannot be, with no thread left running.
  explicit IoLoops(unsigned count);
  ~IoLoops();  // stops every loop and joins its thread
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  // The loops in turn, so consecutive connections land on different threads.
  asio::io_context& next() noexcept;
  std::size_t size() const noexcept { return loops_.size(); }
  // The loop that runs `ex`, or null when `ex` runs elsewhere.
  asio::io_context* loop_of(const asio::any_io_executor& ex) const noexcept;

 private:
  struct Loop {
    Loop() : io(1), guard(asio::make_work_guard(io)) {}
    asio::io_context io;  // concurrency hint 1: run by its one thread only
    asio::executor_work_guard<asio::io_context::executor_type> guard;
  };
  void stop_and_join() noexcept;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

// The process-wide connection loops, as many as the shared io_context has
// threads; made on first use.
IoLoops& connection_loops();

// Makes the io_context's reactor (its epoll, wake-up and timer descriptors)
// now. Asio makes it on first use, which may be inside an accept's
// initiation: there a failure (no descriptor left) escapes the coroutine
// that awaited the accept and leaves it waiting for good, so a process
// short of descriptors would hang instead of failing its start.
// system_error when the descriptors cannot be had.
void prepare_reactor(asio::io_context& io);

// Runs `io` until it stops. A handler that throws outside any task is
// written to the crash log and the run goes on, unless an escape handler
// is set (below).
void run_recording_crashes(asio::io_context& io);

// While set, an exception that escapes a loop run by run_recording_crashes
// goes to `handler` (which ends the process) instead of being recorded and
// survived. Start-up sets one until it serves: whatever awaited the lost
// work would wait for good, and a start that can never finish must end.
using EscapeHandler = void (*)(const std::string& description);
void set_escape_handler(EscapeHandler handler) noexcept;

}  // namespace pelorix

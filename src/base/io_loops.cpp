/*
 * Each io_context gets one thread, and a work guard keeps it running while idle. A shared counter
 * deals the loops out, and an executor is matched to its loop by context address. All reactors
 * exist before the first thread starts.
 */
#include "base/io_loops.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/ip/tcp.hpp>

#include "base/crash.hpp"
#include "base/thread_affinity.hpp"

namespace pelorix {

IoLoops::IoLoops(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    prepare_reactor(loops_.back()->io);
  }
  try {
    for (auto& loop : loops_) {
      threads_.emplace_back([io = &loop->io] { run_recording_crashes(*io); });
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread would terminate the process.
    stop_and_join();
    throw;
  }
}

IoLoops::~IoLoops() { stop_and_join(); }

void IoLoops::stop_and_join() noexcept {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void prepare_reactor(asio::io_context& io) {
  // Constructing even an unopened socket creates Asio's socket service, and with it the reactor.
  asio::ip::tcp::socket probe(io);
}

asio::io_context& IoLoops::next() noexcept {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

asio::io_context* IoLoops::loop_of(const asio::any_io_executor& ex) const noexcept {
  if (!ex) return nullptr;
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  for (const auto& loop : loops_) {
    if (context == &loop->io) return &loop->io;
  }
  return nullptr;
}

IoLoops& connection_loops() {
  // hardware_concurrency may answer 0; two loops are made then.
  static IoLoops loops(std::max(2u, std::thread::hardware_concurrency()));
  return loops;
}

namespace {
std::atomic<EscapeHandler> g_escape{nullptr};
}

void set_escape_handler(EscapeHandler handler) noexcept { g_escape.store(handler); }

void run_recording_crashes(asio::io_context& io) {
  mark_io_thread();
  for (;;) {
    // After an exception run() may be called again without restart(); it returns normally once
    // stopped or out of work.
    try {
      io.run();
      return;
    } catch (...) {
      auto description = describe_exception(std::current_exception());
      if (auto handler = g_escape.load()) handler(description);
      write_crash_log(description);
    }
  }
}

}  // namespace pelorix

#include "base/io_loops.hpp"

#include <algorithm>
#include <exception>

#include "base/crash.hpp"
#include "base/thread_affinity.hpp"

namespace pelorix {

IoLoops::IoLoops(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) {
    threads_.emplace_back([io = &loop->io] { run_recording_crashes(*io); });
  }
}

IoLoops::~IoLoops() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (auto& t : threads_) t.join();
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
  static IoLoops loops(std::max(2u, std::thread::hardware_concurrency()));
  return loops;
}

void run_recording_crashes(asio::io_context& io) {
  mark_io_thread();
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      write_crash_log(describe_exception(std::current_exception()));
    }
  }
}

}  // namespace pelorix

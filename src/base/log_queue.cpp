#include "base/log_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pelorix {

// Shared with the writer thread, so a thread left running by close() never
// outlives what it uses.
struct LogQueue::State {
  std::size_t max_lines;
  Writer writer;
  std::mutex mutex;
  std::condition_variable wake;      // lines arrived, or closing
  std::condition_variable progress;  // a line was written, or the writer ended
  std::deque<LogLine> lines;         // guarded by mutex
  std::uint64_t accepted = 0;        // guarded by mutex
  std::uint64_t written = 0;         // guarded by mutex
  std::uint64_t dropped = 0;         // guarded by mutex
  bool closed = false;               // guarded by mutex
  bool writer_done = false;          // guarded by mutex
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return closed || !lines.empty(); });
      if (closed) break;
      LogLine line = std::move(lines.front());
      lines.pop_front();
      lock.unlock();
      try {
        writer(line);
      } catch (...) {
        // a sink that fails loses its line, not the writer thread
      }
      lock.lock();
      ++written;
      progress.notify_all();
    }
    writer_done = true;
    progress.notify_all();
  }
};

LogQueue::LogQueue(std::size_t max_lines, Writer writer) : state_(std::make_shared<State>()) {
  state_->max_lines = max_lines;
  state_->writer = std::move(writer);
  state_->thread = std::thread([state = state_] { state->run(); });
}

LogQueue::~LogQueue() { close(std::chrono::seconds(2)); }

bool LogQueue::push(LogLine line) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed || s.lines.size() >= s.max_lines) {
      ++s.dropped;
      return false;
    }
    s.lines.push_back(std::move(line));
    ++s.accepted;
  }
  s.wake.notify_one();
  return true;
}

bool LogQueue::flush(std::chrono::milliseconds limit) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  std::uint64_t target = s.accepted;
  return s.progress.wait_for(lock, limit, [&] { return s.written >= target || s.writer_done; }) &&
         s.written >= target;
}

void LogQueue::close(std::chrono::milliseconds limit) {
  auto& s = *state_;
  flush(limit);
  bool ended;
  {
    std::unique_lock lock(s.mutex);
    if (s.closed) return;  // closed already, by another caller
    s.closed = true;
    s.wake.notify_one();
    // The writer notices `closed` as soon as its current line is written.
    ended = s.progress.wait_for(lock, limit, [&] { return s.writer_done; });
  }
  if (ended) {
    s.thread.join();
  } else {
    s.thread.detach();
  }
}

std::uint64_t LogQueue::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace pelorix

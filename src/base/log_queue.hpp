// The log writer's queue: formatted lines wait here for the one writer
// thread, so no caller ever waits on the disk or the console.
//
// Invariants:
// - At most `max_lines` lines wait at a time; a line pushed while the queue
//   is full is dropped and counted, never the older ones (a burst loses its
//   tail, the lines before it stay in order).
// - Nothing is reserved up front: the queue takes memory line by line as it
//   fills and gives it back as the writer drains it, so an idle server pays
//   for an empty queue only.
// - Lines reach the writer in the order they were pushed, one at a time,
//   always on the writer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelorix {

struct LogLine {
  std::chrono::system_clock::time_point time;
  std::string text;
};

class LogQueue {
 public:
  using Writer = std::function<void(const LogLine&)>;

  // Starts the writer thread, which hands every line to `writer`.
  LogQueue(std::size_t max_lines, Writer writer);
  // close() with a short bound.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues the line; false when it was dropped (queue full or closed).
  bool push(LogLine line);

  // Waits until every line pushed before the call has been written, or
  // until `limit` has passed; true when all were written.
  bool flush(std::chrono::milliseconds limit);

  // Flushes within `limit`, then stops the writer thread; later pushes are
  // dropped. When the writer is still stuck in a write after `limit` the
  // thread is left to finish on its own, so closing never hangs.
  void close(std::chrono::milliseconds limit);

  std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorix

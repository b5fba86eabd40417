// Outbox: one hub WebSocket's queue of frames waiting for its single writer.
// Producers push (the hub under its lock, waking the writer after it); the
// writer takes frames one at a time, writes them and reports the bytes
// written, so the bytes not yet on the socket, and whether the socket still
// makes progress, are known at any moment. The byte cap turns a browser
// that stopped reading into a closed socket instead of unbounded memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/checked_mutex.hpp"

namespace pelorix {

// One WebSocket message: text (UTF-8 JSON) or binary (raw bytes).
enum class FrameKind : std::uint8_t { Text, Binary };
struct Frame {
  FrameKind kind = FrameKind::Text;
  std::string data;
};

// Why an outbox stopped taking frames.
enum class OutboxEnd : std::uint8_t {
  Open,      // still taking frames
  Ended,     // its socket ended
  Overflow,  // the unsent-byte cap was passed: close the socket
  Stalled,   // a producer gave up on a socket that stopped reading: close it
  Shutdown,  // the server is stopping: cut the socket
};

class Outbox {
 public:
  // `wake` is called (on the producer's thread, with none of this outbox's
  // locks held; it must not block, and may run the writer then) when
  // a frame arrives for a writer that found the outbox empty, and when the
  // outbox ends. A writer already woken and not yet back for more frames is
  // not woken again.
  Outbox(std::uint64_t serial, std::uint64_t unsent_cap, std::function<void()> wake);

  std::uint64_t serial() const noexcept { return serial_; }

  // Takes the frame (moving from it) and returns true, or returns false and
  // leaves it untouched when the outbox has ended. A frame that would pass
  // the cap ends the outbox with Overflow instead.
  bool push(Frame& frame);

  // push without the wake-up: the caller calls wake() when `wake` is set,
  // once it has let go of its own locks, so the post (and the thread it may
  // wake) stays out of the caller's critical section.
  struct Pushed {
    bool taken = false;
    bool wake = false;
  };
  [[nodiscard]] Pushed push_unwoken(Frame& frame);
  void wake() const;

  struct Next {
    std::optional<Frame> frame;
    OutboxEnd end = OutboxEnd::Open;
  };
  // Writer side: the oldest frame, or none (then `wake` fires on the next
  // push or on the end). Frames are not handed out once the outbox ended.
  Next next();
  // Writer side: `bytes` of a frame taken by next() are now on the socket.
  void written(std::uint64_t bytes);

  // Ends the outbox (the first reason sticks); queued frames are dropped.
  void close(OutboxEnd why);

  std::uint64_t unsent_bytes() const;
  OutboxEnd end() const;

  // One consistent reading: the unsent bytes and the bytes reported written
  // since the outbox opened (which grow while the socket makes progress).
  struct Progress {
    bool open = false;
    std::uint64_t unsent = 0;
    std::uint64_t written = 0;
  };
  Progress progress() const;

 private:
  const std::uint64_t serial_;
  const std::uint64_t cap_;
  const std::function<void()> wake_;

  mutable CheckedMutex mu_;
  std::deque<Frame> frames_;
  std::uint64_t queued_bytes_ = 0;  // in frames_
  std::uint64_t unsent_ = 0;        // queued plus taken but not yet written
  std::uint64_t written_ = 0;
  OutboxEnd end_ = OutboxEnd::Open;
  bool writer_waiting_ = false;
};

}  // namespace pelorix


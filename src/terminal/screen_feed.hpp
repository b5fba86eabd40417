// ScreenFeed: a tab's screen model together with the decoded output it has
// not been fed yet. Feeding the emulator is far slower than moving bytes to
// the browsers, so the output pump only appends here and the model is fed
// lazily: by whoever reads the screen, by a step on the blocking pool once
// output has paused for kScreenIdleDelay, or at once when escape-laden
// output piles up. Every access to the model goes through read/resize,
// which feed the backlog first, so a reader always sees the screen as of
// all output appended before it began. Each feeds the backlog it found and
// no more: output that keeps arriving meanwhile waits for the next one, so
// a read costs at most one backlog (kScreenBacklogMax) and the screen,
// however long and fast the shell floods.
//
// A run of plain text in the backlog is cut down as it grows to the part
// that decides the screen (plain_flood.hpp), so a plain flood costs the
// model about three screenfuls however long it is, and the screen, cursor
// and wrap state come out exactly as if every byte had been fed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/checked_mutex.hpp"
#include "terminal/escape_tracker.hpp"
#include "terminal/screen_model.hpp"

namespace pelorix::terminal {

// A backlog longer than this is fed on the blocking pool without waiting for
// output to pause (only output with escape sequences grows one this long).
inline constexpr std::size_t kScreenBacklogEager = 256 << 10;
// A backlog longer than this means escape-laden output outruns the model;
// it is then cut to the newest kScreenBacklogKeep bytes.
inline constexpr std::size_t kScreenBacklogMax = 1 << 20;
inline constexpr std::size_t kScreenBacklogKeep = 256 << 10;
// How long output must pause before the model is fed without a reader.
inline constexpr auto kScreenIdleDelay = std::chrono::milliseconds(30);

// What the appender should arrange after an append.
struct ScreenFeedDue {
  bool catch_up_now = false;  // a catch_up step, the backlog being long
  bool idle_watch = false;    // one idle_step kScreenIdleDelay from now
};

class ScreenFeed {
 public:
  ScreenFeed(std::uint16_t rows, std::uint16_t cols) : model_(rows, cols), rows_(model_.rows()) {}

  // Queues decoded text (whole characters) for the model; never feeds it.
  // Each step it asks for is asked for once, until that step has run.
  ScreenFeedDue append(std::string_view utf8);

  // Bytes waiting to be fed.
  std::size_t backlog_bytes();

  // Roughly how many bytes of work feeding the model for a read would be
  // now: the backlog, and a step on the pool the read may wait for.
  std::size_t read_cost();

  // The idle watch: feeds the backlog when no text came for
  // kScreenIdleDelay and returns nullopt; else feeds nothing and returns
  // how long to wait before calling again. Only the watch append asked for
  // calls it.
  std::optional<std::chrono::steady_clock::duration> idle_step();

  // Feeds what is queued now under the model lock. Returns true when the
  // backlog is long again and another step should follow at once.
  bool catch_up();

  // fn(const ScreenModel&) on the model fed with all text appended before
  // the call.
  template <class F>
  decltype(auto) read(F&& fn) {
    readers_waiting_.fetch_add(1);
    std::unique_lock lock(model_mu_);
    readers_waiting_.fetch_sub(1);
    feed_locked(take_backlog());
    return std::forward<F>(fn)(std::as_const(model_));
  }

  // Feeds the backlog at the old size, then resizes the model (clamped).
  void resize(std::uint16_t rows, std::uint16_t cols);

 private:
  struct Batch {
    std::string text;
    bool alt_screen = false;
  };
  Batch take_backlog_locked();
  Batch take_backlog();
  void feed_locked(const Batch& batch);

  // Lock order: model_mu_ before backlog_mu_. Taking the backlog only with
  // the model locked keeps batches fed in the order they were appended.
  CheckedMutex model_mu_;
  ScreenModel model_;
  CheckedMutex backlog_mu_;
  std::string backlog_;
  // The tracker stands at the end of backlog_; plain_from_ is where the
  // backlog's trailing run of plain text starts when it may be cut, npos
  // when not. rows_ is the height the backlog will be fed at.
  EscapeTracker tracker_;
  std::size_t plain_from_ = 0;
  std::uint16_t rows_;
  // Readers waiting for model_mu_: a step on the pool that gets the lock
  // first leaves the backlog to them, so a read waits for at most the one
  // step that was feeding when it came, not for a chain of them.
  std::atomic<int> readers_waiting_{0};
  std::atomic<bool> catch_up_pending_{false};
  std::atomic<bool> idle_watch_armed_{false};
  std::atomic<std::chrono::steady_clock::rep> last_append_{0};
};

// Cuts `text` (longer than kScreenBacklogMax) to about its newest
// kScreenBacklogKeep bytes, starting after a line feed when there is one in
// reach, else at an escape or a character boundary, so that no sequence or
// character is fed half.
void screen_backlog_skip_ahead(std::string& text);

}  // namespace pelorix::terminal

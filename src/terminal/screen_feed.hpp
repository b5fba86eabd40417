// ScreenFeed: a tab's screen model together with the decoded output it has
// not been fed yet. Feeding the emulator is far slower than moving bytes to
// the browsers, so the output pump only appends here and the model is fed
// lazily: by whoever reads the screen, by a step on the blocking pool once
// output pauses, or at once when escape-laden output piles up. Every access
// to the model goes through read/resize, which feed the backlog first, so a
// reader always sees the screen as of all output appended.
//
// A run of plain text in the backlog is cut down as it grows to the part
// that decides the screen (plain_flood.hpp), so a plain flood costs the
// model about three screenfuls however long it is, and the screen, cursor
// and wrap state come out exactly as if every byte had been fed.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

class ScreenFeed {
 public:
  ScreenFeed(std::uint16_t rows, std::uint16_t cols) : model_(rows, cols), rows_(model_.rows()) {}

  // Queues decoded text (whole characters) for the model; never feeds it.
  // Returns true when the caller should arrange a catch_up now (the
  // backlog is long and no step is pending).
  bool append(std::string_view utf8);

  // Bytes waiting to be fed.
  std::size_t backlog_bytes();
  // Claims the one pending catch_up step when text is waiting and none is
  // pending yet; the caller then runs or schedules catch_up.
  bool claim_catch_up();

  // Feeds what is queued now under the model lock. Returns true when the
  // backlog is long again and another step should follow at once.
  bool catch_up();

  // fn(const ScreenModel&) on an up-to-date model.
  template <class F>
  decltype(auto) read(F&& fn) {
    std::lock_guard lock(model_mu_);
    feed_all_locked();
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
  void feed_all_locked();

  // Lock order: model_mu_ before backlog_mu_. Taking the backlog only with
  // the model locked keeps batches fed in the order they were appended.
  std::mutex model_mu_;
  ScreenModel model_;
  std::mutex backlog_mu_;
  std::string backlog_;
  // The tracker stands at the end of backlog_; plain_from_ is where the
  // backlog's trailing run of plain text starts when it may be cut, npos
  // when not. rows_ is the height the backlog will be fed at.
  EscapeTracker tracker_;
  std::size_t plain_from_ = 0;
  std::uint16_t rows_;
  std::atomic<bool> catch_up_pending_{false};
};

// Cuts `text` (longer than kScreenBacklogMax) to about its newest
// kScreenBacklogKeep bytes, starting after a line feed when there is one in
// reach, else at an escape or a character boundary, so that no sequence or
// character is fed half.
void screen_backlog_skip_ahead(std::string& text);

}  // namespace pelorix::terminal

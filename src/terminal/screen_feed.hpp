// ScreenFeed: a tab's screen model together with the decoded output it has
// not been fed yet. Feeding the emulator is far slower than moving bytes to
// the browsers, so the output pump only appends here and the model catches
// up behind it (a background step, or whoever reads the screen first).
// Every access to the model goes through read/write, which feed the backlog
// first, so a reader always sees the screen as of all output appended.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/checked_mutex.hpp"
#include "terminal/screen_model.hpp"

namespace pelorix::terminal {

// A backlog longer than this means the shell is flooding faster than the
// model can follow; it is then cut to the newest kScreenBacklogKeep bytes.
inline constexpr std::size_t kScreenBacklogMax = 1 << 20;
inline constexpr std::size_t kScreenBacklogKeep = 256 << 10;

class ScreenFeed {
 public:
  ScreenFeed(std::uint16_t rows, std::uint16_t cols) : model_(rows, cols) {}

  // Queues decoded text for the model; cheap, never feeds it. Returns true
  // when the caller should arrange a catch_up (none is pending yet).
  bool append(std::string_view utf8);

  // Feeds what is queued now, at most one backlog's worth, under the model
  // lock. Returns true when more text arrived meanwhile and another step
  // should follow.
  bool catch_up();

  // fn(const ScreenModel&) / fn(ScreenModel&) on an up-to-date model.
  template <class F>
  decltype(auto) read(F&& fn) {
    std::lock_guard lock(model_mu_);
    feed_all_locked();
    return std::forward<F>(fn)(std::as_const(model_));
  }
  template <class F>
  decltype(auto) write(F&& fn) {
    std::lock_guard lock(model_mu_);
    feed_all_locked();
    return std::forward<F>(fn)(model_);
  }

 private:
  std::string take_backlog();
  void feed_all_locked();

  // Lock order: model_mu_ before backlog_mu_. Taking the backlog only with
  // the model locked keeps batches fed in the order they were appended.
  CheckedMutex model_mu_;
  ScreenModel model_;
  std::mutex backlog_mu_;
  std::string backlog_;
  std::atomic<bool> catch_up_pending_{false};
};

// Cuts `text` (longer than kScreenBacklogMax) to about its newest
// kScreenBacklogKeep bytes, starting after a line feed when there is one in
// reach, else at an escape or a character boundary, so that no sequence or
// character is fed half.
void screen_backlog_skip_ahead(std::string& text);

}  // namespace pelorix::terminal

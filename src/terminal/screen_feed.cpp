// The screen model's backlog; see screen_feed.hpp.
#include "terminal/screen_feed.hpp"

#include "terminal/plain_flood.hpp"

namespace pelorix::terminal {
namespace {

// A trailing plain run shorter than this is left alone: cutting it would
// save the model less than looking for the cut costs.
constexpr std::size_t kPlainRunWorthCutting = 16 << 10;

}  // namespace

void screen_backlog_skip_ahead(std::string& text) {
  if (text.size() <= kScreenBacklogKeep) return;
  const std::size_t from = text.size() - kScreenBacklogKeep;
  std::size_t cut = text.find('\n', from);
  if (cut != std::string::npos) {
    ++cut;
  } else {
    // ESC never occurs inside a UTF-8 character, so it is a safe start.
    cut = text.find('\x1b', from);
    if (cut == std::string::npos) {
      cut = from;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
  }
  text.erase(0, cut);
}

ScreenFeedDue ScreenFeed::append(std::string_view utf8) {
  if (utf8.empty()) return {};
  last_append_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  std::lock_guard lock(backlog_mu_);
  const std::size_t base = backlog_.size();
  const std::size_t tail = tracker_.follow(utf8);
  if (!tracker_.plain_text_cuttable()) {
    plain_from_ = std::string::npos;
  } else if (tail > 0) {
    plain_from_ = base + tail;
  }
  // A flood's chunk usually decides the screen on its own: then only what
  // it keeps is copied in, and the run before it is dropped.
  std::size_t own_skip = 0;
  std::string_view own;
  if (plain_from_ != std::string::npos) {
    own = utf8.substr(plain_from_ > base ? plain_from_ - base : 0);
    if (own.size() >= kPlainRunWorthCutting) own_skip = plain_flood_skip(own, rows_);
  }
  if (own_skip > 0) {
    if (plain_from_ < base) {
      backlog_.resize(plain_from_);
    } else {
      backlog_.append(utf8.substr(0, utf8.size() - own.size()));
    }
    backlog_.append(own.substr(own_skip));
  } else {
    backlog_.append(utf8);
  }
  if (own_skip == 0 && plain_from_ != std::string::npos && backlog_.size() - plain_from_ >= kPlainRunWorthCutting) {
    std::string_view run = std::string_view(backlog_).substr(plain_from_);
    if (std::size_t skip = plain_flood_skip(run, rows_); skip > 0) backlog_.erase(plain_from_, skip);
  }
  if (backlog_.size() > kScreenBacklogMax) {
    // Escape-laden output the model could not follow is dropped rather than
    // held without bound. What is kept still rebuilds the screen roughly as
    // the shell left it, since a screen shows only its newest lines; modes
    // set in the dropped part (colours, alternate screen) may be missed.
    const std::size_t before = backlog_.size();
    screen_backlog_skip_ahead(backlog_);
    const std::size_t cut = before - backlog_.size();
    plain_from_ = plain_from_ != std::string::npos && plain_from_ >= cut ? plain_from_ - cut : std::string::npos;
  }
  ScreenFeedDue due;
  due.catch_up_now = backlog_.size() > kScreenBacklogEager && !catch_up_pending_.exchange(true);
  due.idle_watch = !idle_watch_armed_.exchange(true);
  return due;
}

std::size_t ScreenFeed::backlog_bytes() {
  std::lock_guard lock(backlog_mu_);
  return backlog_.size();
}

std::size_t ScreenFeed::read_cost() {
  std::size_t cost = backlog_bytes();
  {
    // A feeder holding the model makes a read wait for at most one backlog.
    std::unique_lock probe(model_mu_, std::try_to_lock);
    if (!probe.owns_lock()) cost += kScreenBacklogMax;
  }
  return cost;
}

std::optional<std::chrono::steady_clock::duration> ScreenFeed::idle_step() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point last{Clock::duration(last_append_.load(std::memory_order_relaxed))};
  const auto quiet = Clock::now() - last;
  if (quiet < kScreenIdleDelay) return kScreenIdleDelay - quiet;
  // Disarmed before feeding: text appended from here on is either fed below
  // or arms the next watch.
  idle_watch_armed_.store(false);
  std::lock_guard lock(model_mu_);
  if (readers_waiting_.load() == 0) feed_locked(take_backlog());
  return std::nullopt;
}

ScreenFeed::Batch ScreenFeed::take_backlog_locked() {
  assert(backlog_mu_.held());
  Batch batch{std::exchange(backlog_, {}), tracker_.alt_screen_requested()};
  plain_from_ = tracker_.plain_text_cuttable() ? 0 : std::string::npos;
  return batch;
}

ScreenFeed::Batch ScreenFeed::take_backlog() {
  assert(model_mu_.held());
  std::lock_guard lock(backlog_mu_);
  return take_backlog_locked();
}

void ScreenFeed::feed_locked(const Batch& batch) {
  assert(model_mu_.held());
  // The tracker saw the request in this batch or before it, so the buffer
  // exists before the model parses the switch.
  if (batch.alt_screen) model_.enable_alt_screen();
  model_.feed(batch.text);
}

bool ScreenFeed::catch_up() {
  {
    std::lock_guard lock(model_mu_);
    if (readers_waiting_.load() == 0) feed_locked(take_backlog());
  }
  // Cleared before looking again, so text appended from here on either is
  // seen below or makes its appender ask for a step.
  catch_up_pending_.store(false);
  std::lock_guard lock(backlog_mu_);
  return backlog_.size() > kScreenBacklogEager && !catch_up_pending_.exchange(true);
}

void ScreenFeed::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(model_mu_);
  Batch batch;
  {
    // Text appended from here on is cut for the new height and fed after
    // the resize, since the model stays locked until then.
    std::lock_guard backlog_lock(backlog_mu_);
    batch = take_backlog_locked();
    rows_ = clamp_screen_dimension(rows);
  }
  feed_locked(batch);
  model_.resize(rows, cols);
}

}  // namespace pelorix::terminal

// The screen model's backlog; see screen_feed.hpp.
#include "terminal/screen_feed.hpp"

namespace pelorix::terminal {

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

bool ScreenFeed::append(std::string_view utf8) {
  if (utf8.empty()) return false;
  {
    std::lock_guard lock(backlog_mu_);
    backlog_.append(utf8);
    // Only a flood gets here: output the model could not follow is dropped
    // rather than held without bound. What is kept still rebuilds the
    // screen as the shell left it, since a screen shows only its newest
    // lines; modes set in the dropped part (colours, alternate screen) may
    // be missed. An interactive tab's backlog is fed long before this size.
    if (backlog_.size() > kScreenBacklogMax) screen_backlog_skip_ahead(backlog_);
  }
  return !catch_up_pending_.exchange(true);
}

std::string ScreenFeed::take_backlog() {
  assert(model_mu_.held());
  std::lock_guard lock(backlog_mu_);
  return std::exchange(backlog_, {});
}

void ScreenFeed::feed_all_locked() {
  assert(model_mu_.held());
  for (std::string text = take_backlog(); !text.empty(); text = take_backlog()) model_.feed(text);
}

bool ScreenFeed::catch_up() {
  {
    std::lock_guard lock(model_mu_);
    model_.feed(take_backlog());
  }
  // Cleared before looking again, so text appended from here on either is
  // seen below or makes its appender ask for a step.
  catch_up_pending_.store(false);
  std::lock_guard lock(backlog_mu_);
  return !backlog_.empty() && !catch_up_pending_.exchange(true);
}

}  // namespace pelorix::terminal

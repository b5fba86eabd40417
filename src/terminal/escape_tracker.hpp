// EscapeTracker: follows a tab's decoded output through its escape
// sequences just far enough to say when plain text may be cut short for the
// screen model (plain_flood.hpp): whether a sequence is still open, and
// whether a scroll region, left/right margins or a line attribute may be in
// force. It also notices a request for the alternate screen, whose buffer
// the model only allocates when asked. Whatever it cannot tell apart makes
// it answer "not cuttable" until a full reset (ESC c).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::terminal {

class EscapeTracker {
 public:
  // Follows `text`, the continuation of all text followed so far (whole
  // UTF-8 characters). Returns the offset just past its last control
  // character or completed sequence, 0 when it completes none.
  std::size_t follow(std::string_view text);

  // Whether plain text arriving now may be cut: no sequence is open and
  // nothing plain_flood_skip rules out may be in force.
  bool plain_text_cuttable() const noexcept {
    return state_ == State::Ground && !scroll_region_ && !margins_ && !unsure_;
  }
  // Whether the output has asked for the alternate screen at any time.
  bool alt_screen_requested() const noexcept { return alt_screen_requested_; }

 private:
  enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };

  void finish_csi(char final_byte);

  State state_ = State::Ground;
  bool string_ends_on_bel_ = false;  // an OSC, which BEL also ends
  std::string params_;               // parameter and intermediate bytes of the open CSI
  bool params_overflow_ = false;
  bool scroll_region_ = false;
  bool margins_ = false;
  bool unsure_ = false;
  bool alt_screen_requested_ = false;
};

}  // namespace pelorix::terminal

// EscapeTracker (see escape_tracker.hpp). The states follow the usual
// terminal parser: a C0 control inside a sequence is carried out without
// ending it, a string (OSC, DCS, APC, PM, SOS) runs to ST, and an OSC also
// to BEL. Anything that parser shape does not cover marks the tracker unsure.
#include "terminal/escape_tracker.hpp"

#include <charconv>

#include "terminal/plain_flood.hpp"

namespace pelorix::terminal {
namespace {

constexpr std::size_t kMaxParams = 64;

// Whether the ';'-separated private mode list (after '?') holds any of `modes`.
bool has_mode(std::string_view list, std::initializer_list<int> modes) {
  while (!list.empty()) {
    auto end = list.find(';');
    std::string_view item = list.substr(0, end);
    int value = -1;
    auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (ec == std::errc() && ptr == item.data() + item.size()) {
      for (int m : modes)
        if (value == m) return true;
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

void EscapeTracker::finish_csi(char final_byte) {
  std::string_view params = params_;
  if (final_byte == 'r') {
    // DECSTBM; only the bare form certainly leaves the whole screen.
    scroll_region_ = !params.empty() || params_overflow_;
    return;
  }
  if (final_byte != 'h' && final_byte != 'l') return;
  if (params_overflow_) {
    unsure_ = true;
    return;
  }
  if (!params.starts_with('?')) return;
  params.remove_prefix(1);
  const bool set = final_byte == 'h';
  if (has_mode(params, {69})) margins_ = set;  // DECLRMM: margins apply only while it is set
  if (set && has_mode(params, {47, 1047, 1049})) alt_screen_requested_ = true;
}

std::size_t EscapeTracker::follow(std::string_view text) {
  std::size_t last_end = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (state_ == State::Ground) {
      std::size_t at = find_screen_control(text, i);
      if (at == std::string_view::npos) break;
      if (text[at] == '\x1b') {
        state_ = State::Escape;
        i = at + 1;
      } else if (static_cast<unsigned char>(text[at]) == 0xC2) {
        // A C1 control: which one, and what follows, is not worth telling.
        unsure_ = true;
        i = last_end = at + 2;
      } else {
        i = last_end = at + 1;
      }
      continue;
    }
    if (state_ == State::String) {
      std::size_t at = text.find_first_of(string_ends_on_bel_ ? std::string_view("\x07\x1b", 2) : "\x1b", i);
      if (at == std::string_view::npos) break;
      i = at + 1;
      if (text[at] == '\x07') {
        state_ = State::Ground;
        last_end = i;
      } else {
        state_ = State::StringEscape;
      }
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i++]);
    const bool c0 = b < 0x20 && b != 0x1B;  // carried out inside a sequence
    switch (state_) {
      case State::Escape:
        if (b == '[') {
          state_ = State::Csi;
          params_.clear();
          params_overflow_ = false;
        } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
          state_ = State::String;
          string_ends_on_bel_ = b == ']';
        } else if (b >= 0x20 && b <= 0x2F) {
          if (b == '#') unsure_ = true;  // line attributes (double width, double height)
          state_ = State::EscapeIntermediate;
        } else if (b >= 0x30 && b <= 0x7E) {
          if (b == 'c') scroll_region_ = margins_ = unsure_ = false;  // full reset
          state_ = State::Ground;
          last_end = i;
        } else if (!c0 && b != 0x1B) {
          unsure_ = true;
          state_ = State::Ground;
          last_end = i;
        }
        break;
      case State::EscapeIntermediate:
        if (b >= 0x30 && b <= 0x7E) {
          state_ = State::Ground;
          last_end = i;
        } else if (b == 0x1B) {
          unsure_ = true;
          state_ = State::Escape;
        } else if (!c0 && !(b >= 0x20 && b <= 0x2F)) {
          unsure_ = true;
          state_ = State::Ground;
          last_end = i;
        }
        break;
      case State::Csi:
        if (b >= 0x20 && b <= 0x3F) {
          if (params_.size() < kMaxParams) {
            params_.push_back(static_cast<char>(b));
          } else {
            params_overflow_ = true;
          }
        } else if (b >= 0x40 && b <= 0x7E) {
          finish_csi(static_cast<char>(b));
          state_ = State::Ground;
          last_end = i;
        } else if (b == 0x1B) {
          unsure_ = true;
          state_ = State::Escape;
        } else if (!c0) {
          unsure_ = true;
          state_ = State::Ground;
          last_end = i;
        }
        break;
      case State::StringEscape:
        if (b == '\\') {
          state_ = State::Ground;
          last_end = i;
        } else {
          // ESC inside a string not followed by '\': parsers differ here.
          unsure_ = true;
          state_ = State::Escape;
          --i;
        }
        break;
      case State::Ground:
      case State::String:
        break;
    }
  }
  return last_end;
}

}  // namespace pelorix::terminal

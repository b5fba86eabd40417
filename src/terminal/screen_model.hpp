// ScreenModel: the server's own terminal emulator for one tab, so the server
// knows what is on the screen without any client. It is fed UTF-8 text only
// (the transcoder runs first). Its size is clamped to 1..1024 each way, so a
// caller's size cannot make it allocate without bound. It keeps no
// scrollback: lines scrolled off the top are dropped (the replay buffer is
// the history). Answers the emulator would send to the host (device status,
// attributes) are discarded; the tab answers the cursor query itself.
// The alternate screen's buffer is only allocated by enable_alt_screen (an
// idle tab then holds one screen, not two); until then a switch to the
// alternate screen is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace pelorix::terminal {

struct CursorPos {
  std::uint16_t row = 0;  // 0-based, on the active screen
  std::uint16_t col = 0;
};

class ScreenModel {
 public:
  ScreenModel(std::uint16_t rows, std::uint16_t cols);
  ~ScreenModel();
  ScreenModel(const ScreenModel&) = delete;
  ScreenModel& operator=(const ScreenModel&) = delete;

  void feed(std::string_view utf8);
  // Allocates the alternate screen; call it before feeding a switch to it.
  void enable_alt_screen();
  void resize(std::uint16_t rows, std::uint16_t cols);

  // The visible screen as plain text: rows joined by line feeds, trailing
  // blanks of each row and trailing empty rows dropped. Rows that wrapped
  // are not joined (the emulator does not tell which rows did).
  std::string text() const;
  CursorPos cursor() const;
  std::uint16_t rows() const noexcept { return rows_; }
  std::uint16_t cols() const noexcept { return cols_; }
  bool alt_screen() const noexcept { return alt_screen_; }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  VTermState* state_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  bool alt_screen_ = false;
  bool alt_screen_enabled_ = false;
};

// `n` limited to the screen model's range 1..1024.
std::uint16_t clamp_screen_dimension(std::uint16_t n) noexcept;

}  // namespace pelorix::terminal

// libvterm behind ScreenModel (see screen_model.hpp).
#include "terminal/screen_model.hpp"

#include <vterm.h>

#include <algorithm>

#include "terminal/utf8.hpp"

namespace pelorix::terminal {
namespace {

constexpr std::uint16_t kMaxScreenDimension = 1024;

// libvterm decodes each run of text into an array on the stack, four bytes
// per input byte, so a whole batch fed at once grows the calling thread's
// stack (kept resident afterwards) by four times its size. Fed in slices,
// the stack stays at a few pages. A character or escape cut by a slice is
// put together by libvterm, as between any two writes.
constexpr std::size_t kFeedSlice = 16u << 10;

int settermprop_cb(VTermProp prop, VTermValue* val, void* user) {
  if (prop == VTERM_PROP_ALTSCREEN) *static_cast<bool*>(user) = val->boolean != 0;
  return 1;
}

// Replies to the host go nowhere: the tab answers the cursor query from its
// own scan, and nothing else is answered.
void drop_output(const char*, size_t, void*) {}

const VTermScreenCallbacks kScreenCallbacks = {
    .damage = nullptr,
    .moverect = nullptr,
    .movecursor = nullptr,
    .settermprop = settermprop_cb,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

}  // namespace

std::uint16_t clamp_screen_dimension(std::uint16_t n) noexcept {
  return std::clamp<std::uint16_t>(n, 1, kMaxScreenDimension);
}

ScreenModel::ScreenModel(std::uint16_t rows, std::uint16_t cols)
    : rows_(clamp_screen_dimension(rows)), cols_(clamp_screen_dimension(cols)) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, drop_output, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  state_ = vterm_obtain_state(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, &alt_screen_);
  vterm_screen_reset(screen_, 1);
}

void ScreenModel::enable_alt_screen() {
  if (alt_screen_enabled_) return;
  vterm_screen_enable_altscreen(screen_, 1);
  alt_screen_enabled_ = true;
}

ScreenModel::~ScreenModel() { vterm_free(vt_); }

void ScreenModel::feed(std::string_view utf8) {
  while (!utf8.empty()) {
    std::size_t n = std::min(utf8.size(), kFeedSlice);
    vterm_input_write(vt_, utf8.data(), n);
    utf8.remove_prefix(n);
  }
}

void ScreenModel::resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = clamp_screen_dimension(rows);
  cols_ = clamp_screen_dimension(cols);
  vterm_set_size(vt_, rows_, cols_);
}

std::string ScreenModel::text() const {
  std::string out;
  std::size_t kept = 0;  // length of `out` up to the last non-empty row
  VTermScreenCell cell;
  for (int row = 0; row < rows_; ++row) {
    if (row > 0) out.push_back('\n');
    std::size_t row_start = out.size();
    std::size_t row_end = row_start;  // end of the row's last non-blank cell
    for (int col = 0; col < cols_;) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      int width = std::max<int>(cell.width, 1);
      if (cell.chars[0] == 0 || cell.chars[0] == static_cast<std::uint32_t>(-1)) {
        out.push_back(' ');
      } else {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) append_utf8(out, cell.chars[k]);
        if (!(cell.chars[0] == ' ' && cell.chars[1] == 0)) row_end = out.size();
      }
      col += width;
    }
    out.resize(row_end);
    if (row_end > row_start) kept = out.size();
  }
  out.resize(kept);
  return out;
}

CursorPos ScreenModel::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  return {static_cast<std::uint16_t>(std::clamp(pos.row, 0, rows_ - 1)),
          static_cast<std::uint16_t>(std::clamp(pos.col, 0, cols_ - 1))};
}

}  // namespace pelorix::terminal

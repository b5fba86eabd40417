// Plain-text floods: how much of a run of plain text the screen model can be
// spared without changing anything it shows. A shell printing a large file
// moves every line through the model's screen buffer, and only the last
// screenful survives; this says which part is provably invisible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelorix::terminal {

// Whether `c` can be part of plain text: anything but ESC, DEL and the C0
// controls other than tab, line feed and carriage return. (C1 controls are
// two UTF-8 bytes; find_screen_control catches those.)
constexpr bool is_plain_byte(unsigned char c) noexcept {
  return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\n' || c == '\r');
}

// Offset of the first byte at or after `from` that is not plain text: ESC,
// DEL, a C0 control other than tab, line feed and carriage return, or the
// first byte of a C1 control (U+0080..U+009F); npos when there is none.
std::size_t find_screen_control(std::string_view text, std::size_t from = 0);

// For `run`, plain text only (no byte find_screen_control reports), fed to a
// model of `rows` rows whose parser is between sequences, whose scroll
// region is the whole screen, with no left/right margins and no double-width
// lines: the offset from which feeding run leaves the model exactly as
// feeding all of it (screen text, cursor, pending wrap); 0 when no prefix is
// provably invisible.
//
// The kept part starts at a line feed and holds a carriage return Q with at
// least 2*rows-1 line feeds before it and at least `rows` after it. Before Q,
// both feeds reach the bottom row however far apart their cursors started;
// at Q both stand at column 0 with no wrap pending; after Q the same text
// scrolls every row out and writes the screen afresh, whatever either had.
// The first character printed after Q is an ASCII or CJK one, so it cannot
// be a combining mark that would attach to what either feed printed last.
std::size_t plain_flood_skip(std::string_view run, std::uint16_t rows);

}  // namespace pelorix::terminal

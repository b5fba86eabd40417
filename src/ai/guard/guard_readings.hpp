// Readings of a line for the hard floor and the danger rules, beyond its
// raw text: what bash makes of `$'…'` strings and of brace expansion, so
// that `$'\x72\x6d' -rf /` and `{rm,-rf,/}` show their program, and the
// fork bombs of any name. None of this decides that a line is safe; it can
// only find more that is not.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelorix::ai {

struct HardFloorReading {
  // The line with every `$'…'` decoded (as a single-quoted word) and every
  // brace expansion written out; none when neither occurs.
  std::optional<std::string> text;
  // The braces expand past any real line: the line cannot be judged.
  bool too_large = false;
};

HardFloorReading guard_hard_floor_reading(std::string_view line);

// A function that calls itself in a pipeline or in the background
// (`:(){ :|:& };:`, `b(){ b|b& };b`, `function f { f & f; }`).
bool guard_fork_bomb(std::string_view line);

// The programs the hard floor names: a line outside the strict reading that
// reaches one of them through anything but its plain name is refused.
bool guard_hard_floor_program(std::string_view name);

// Whether `name` stands in `line` as a plain word of its own (between
// blanks or separators, unquoted).
bool guard_names_plainly(std::string_view line, std::string_view name);

}  // namespace pelorix::ai

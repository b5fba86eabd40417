// Character classes of the shell's grammar that the guard's readers share.
#pragma once

namespace pelorix::ai {

constexpr bool shell_digit(char c) { return c >= '0' && c <= '9'; }
// A blank separates words on a line: space and tab, not the line break.
constexpr bool shell_blank(char c) { return c == ' ' || c == '\t'; }
// The first character of a variable's name, and the ones after it.
constexpr bool shell_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool shell_name_char(char c) { return shell_name_start(c) || shell_digit(c); }

}  // namespace pelorix::ai

// Key names: turns the text an AI tool types, with special keys written as
// `<name>` tokens ("ls -la<enter>", "<ctrl+c>"), into the bytes an
// xterm-compatible terminal would send for those keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::terminal {

// The bytes of one named key, or none for an unknown name. The name is
// trimmed of Unicode white space and its ASCII letters folded to lower case
// before the exact lookup; an empty name is unknown.
std::optional<std::string> key_sequence(std::string_view name);

// `text` with every recognised `<name>` token replaced by its key's bytes,
// plus a carriage return when `enter` is true. Scanning stops at the first
// '>' that comes before the next '<'; unknown tokens pass through unchanged.
std::string terminal_keys_to_bytes(std::string_view text, bool enter);

// Whether `bytes` hold only keys whose effect on a line editor is known:
// printable text (UTF-8), Backspace, Ctrl+U, Ctrl+C and Enter (CR or LF).
// Every other key (Tab, arrows, Esc, function keys, other control keys)
// may edit, recall or run text nobody typed.
bool terminal_plain_keys(std::string_view bytes);

// One command line as the shell's line editor holds it.
struct TypedLine {
  // The characters typed, a backspace taking back the last one and Ctrl+U
  // the whole line; every other key stands as one blank.
  std::string text;
  // Since the last Ctrl+C a key that is not plain (terminal_plain_keys) was
  // typed, on this line or an earlier one, or an earlier line may have left
  // the shell waiting for its continuation (an open quote, a trailing `|`):
  // what the shell holds may differ from `text`.
  bool rewritten = false;
};

// The lines that `bytes`, typed after `pending` (what terminal_typed_after
// kept), make the shell run: every CR, LF, Ctrl+J, Ctrl+M and Ctrl+O runs
// the line being edited; Ctrl+C drops it and ends any doubt about the
// editor's state.
std::vector<TypedLine> terminal_entered_lines(std::string_view pending, std::string_view bytes);

// What stays typed once `bytes` follow `pending`: the bytes after the last
// key that ran or dropped the line, led by Ctrl+A (itself not plain) when
// the line being edited is in doubt (TypedLine::rewritten). Kept to a bound; a
// longer line keeps its end and counts as rewritten.
std::string terminal_typed_after(std::string_view pending, std::string_view bytes);

}  // namespace pelorix::terminal

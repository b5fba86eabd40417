// Key names: turns the text an AI tool types, with special keys written as
// `<name>` tokens ("ls -la<enter>", "<ctrl+c>"), into the bytes an
// xterm-compatible terminal would send for those keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorix::terminal {

// The bytes of one named key, or none for an unknown name. The name is
// trimmed of Unicode white space and its ASCII letters folded to lower case
// before the exact lookup; an empty name is unknown.
std::optional<std::string> key_sequence(std::string_view name);

// `text` with every recognised `<name>` token replaced by its key's bytes,
// plus a carriage return when `enter` is true. Scanning stops at the first
// '>' that comes before the next '<'; unknown tokens pass through unchanged.
std::string terminal_keys_to_bytes(std::string_view text, bool enter);

}  // namespace pelorix::terminal

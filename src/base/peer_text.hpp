// Bytes a peer chose (a proxy's reply, a program's error output, a
// library's message quoting what the server sent), made fit to stand inside
// one of our own error texts: the reader sees what came, never a terminal
// escape, a line break that forges a second log line, or megabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorix {

// A few hundred bytes: enough for a status line or one library message.
inline constexpr std::size_t kPeerTextBytes = 300;

// `bytes` as valid UTF-8 of printable characters, at most `max_bytes` long
// (at least 4). Tab, CR and LF become a space; other control and format
// characters (C0, DEL, C1, bidirectional overrides, zero-width marks) and
// bytes that are not UTF-8 are written as \xNN or \uNNNN escapes. A text
// that does not fit is cut at a character and ends in "…".
std::string peer_text(std::string_view bytes, std::size_t max_bytes = kPeerTextBytes);

}  // namespace pelorix

// TerminalTranscoder: turns a tab's raw shell output into UTF-8 for its
// screen model, in the session's character set, which a client may switch
// while the tab runs. A fresh decoder sniffs a byte-order mark first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/decoders.hpp"

namespace pelorix::terminal {

// The encoding table; the index is what tabs and sessions store.
enum TerminalEncoding : std::uint8_t {
  kEncodingUtf8 = 0,
  kEncodingGbk = 1,
  kEncodingGb18030 = 2,
  kEncodingBig5 = 3,
  kEncodingWindows1252 = 4,
};
inline constexpr std::uint8_t kEncodingCount = 5;

// The index of an encoding name ("utf8", "utf-8", "gbk", "gb18030", "big5",
// "latin1", "iso-8859-1"), compared with ASCII letters folded to lower case
// and nothing trimmed; none for any other name.
std::optional<std::uint8_t> terminal_parse_encoding(std::string_view name);

class TerminalTranscoder {
 public:
  // `encoding` must be an index of the table (callers map names first).
  explicit TerminalTranscoder(std::uint8_t encoding);

  std::uint8_t encoding() const noexcept { return encoding_; }

 private:
  friend std::string terminal_transcoder_decode(TerminalTranscoder& t, std::string_view bytes);
  friend void terminal_transcoder_switch(TerminalTranscoder& t, std::uint8_t encoding);
  void reset_decoder();

  std::uint8_t encoding_;
  std::unique_ptr<StreamDecoder> decoder_;  // null while a byte-order mark is still being sniffed
  std::string sniffed_;                     // leading bytes that may still be a byte-order mark
};

// The UTF-8 text of one chunk. Malformed input becomes U+FFFD; the bytes of
// a character cut off at the chunk's end are held and completed by the next
// chunk, and so are the leading bytes of a possible byte-order mark.
std::string terminal_transcoder_decode(TerminalTranscoder& t, std::string_view bytes);

// Switches to another encoding with a fresh decoder, dropping any held
// bytes; switching to the encoding in use keeps the decoder as it is.
void terminal_transcoder_switch(TerminalTranscoder& t, std::uint8_t encoding);

}  // namespace pelorix::terminal

// SseReader: cuts a server-sent event stream into the payloads of its
// "data: " lines as the bytes arrive, whatever the chunking. A line is
// decoded only once its "\n" has come, so a character split across two
// chunks is decoded whole. Comment lines (": ping"), event names, blank
// lines and "data:" without its space are skipped; a payload of "[DONE]"
// ends the stream, and nothing after it is looked at. Bytes after the last
// "\n" when the body ends are never a line.
//
// Complete lines are read where they arrive; only the unfinished last line
// of a piece is kept, and a line longer than the line limit fails the
// stream ("模型响应过大（…）") instead of growing without end.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ai/provider/reply_limit.hpp"

namespace pelorix::ai {

class SseReader {
 public:
  explicit SseReader(std::size_t max_line = kMaxReplyBytes) : max_line_(max_line) {}

  // Feeds the next bytes; calls `on_payload` with each complete payload (as
  // UTF-8, invalid sequences replaced, white space trimmed) in order.
  // Returns false once "[DONE]" was seen: stop reading then. Throws the
  // AiProvider size error once an unfinished line passes the line limit.
  bool feed(std::string_view bytes, const std::function<void(std::string_view)>& on_payload);
  // Whether any "data: " line (even "[DONE]") has been seen.
  bool saw_data() const { return saw_data_; }

 private:
  // One complete line without its "\n"; false once it was "[DONE]".
  bool take_line(std::string_view line, const std::function<void(std::string_view)>& on_payload);

  const std::size_t max_line_;
  std::string partial_;  // the unfinished last line
  bool done_ = false;
  bool saw_data_ = false;
};

}  // namespace pelorix::ai

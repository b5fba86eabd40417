// SseReader: cuts a server-sent event stream into the payloads of its
// "data: " lines as the bytes arrive, whatever the chunking. A line is
// decoded only once its "\n" has come, so a character split across two
// chunks is decoded whole. Comment lines (": ping"), event names, blank
// lines and "data:" without its space are skipped; a payload of "[DONE]"
// ends the stream, and nothing after it is looked at. Bytes after the last
// "\n" when the body ends are never a line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelorix::ai {

class SseReader {
 public:
  // Feeds the next bytes; calls `on_payload` with each complete payload (as
  // UTF-8, invalid sequences replaced, white space trimmed) in order.
  // Returns false once "[DONE]" was seen: stop reading then.
  bool feed(std::string_view bytes, const std::function<void(std::string_view)>& on_payload);
  // Whether any "data: " line (even "[DONE]") has been seen.
  bool saw_data() const { return saw_data_; }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no "\n"
  bool done_ = false;
  bool saw_data_ = false;
};

}  // namespace pelorix::ai

/*
 * Gathers the pieces in buffer_, hands on the payloads of finished lines and keeps the unfinished
 * tail for the next call.
 */
#include "ai/sse_reader.hpp"

#include <algorithm>

#include "server/json.hpp"
#include "server/white_space.hpp"

namespace pelorix::ai {

bool SseReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_payload) {
  if (done_) return false;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    // With 5 bytes left over from the last call the search starts at 5, not 0; later lines start
    // at start.
    std::size_t nl = buffer_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    std::string_view line(buffer_.data() + start, nl - start);
    start = nl + 1;
    constexpr std::string_view kPrefix = "data: ";
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    saw_data_ = true;
    std::string text = utf8_lossy(line.substr(kPrefix.size()));
    std::string_view payload = trim_white_space(text);
    if (payload == "[DONE]") {
      done_ = true;
      buffer_.clear();
      return false;
    }
    on_payload(payload);
  }
  // Erased only after the loop, because line is a view into buffer_.
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  return true;
}

}  // namespace pelorix::ai

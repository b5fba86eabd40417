/*
 * Splits each incoming piece at its line ends: feed finds the lines and take_line judges them.
 * partial_ carries the unfinished tail into the next call, so pieces must be fed in arrival order.
 */
#include "ai/provider/sse_reader.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {

bool SseReader::take_line(std::string_view line, const std::function<void(std::string_view)>& on_payload) {
  constexpr std::string_view kPrefix = "data: ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return true;
  saw_data_ = true;
  // Copied only when bad bytes must be replaced: a line can be megabytes.
  std::string_view text = line.substr(kPrefix.size());
  std::string replaced;
  // text now points into replaced, which is declared outside the if so that it still exists when
  // the payload is handed over.
  if (!utf8_valid(text)) text = replaced = utf8_lossy(text);
  std::string_view payload = trim_white_space(text);
  if (payload == "[DONE]") {
    done_ = true;
    partial_.clear();
    return false;
  }
  on_payload(payload);
  return true;
}

bool SseReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_payload) {
  if (done_) return false;
  for (;;) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) break;
    // Checked before joining: with a limit of 10, 6 kept bytes and a line end at 5 make 11 and
    // throw, while exactly 10 passes.
    if (partial_.size() + nl > max_line_) throw reply_too_large(max_line_);
    bool more = true;
    if (partial_.empty()) {
      more = take_line(bytes.substr(0, nl), on_payload);
    } else {
      append_reply_bytes(partial_, bytes.substr(0, nl), max_line_);
      std::string line = std::move(partial_);
      partial_.clear();
      more = take_line(line, on_payload);
    }
    if (!more) return false;
    bytes.remove_prefix(nl + 1);
  }
  if (partial_.size() + bytes.size() > max_line_) throw reply_too_large(max_line_);
  append_reply_bytes(partial_, bytes, max_line_);
  return true;
}

}  // namespace pelorix::ai

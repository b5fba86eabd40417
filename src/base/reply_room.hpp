// ReplyRoom: room in the server's memory for a reply that is yet to be
// built. The front door counts a large reply against a server-wide budget
// from when it is ready to its last byte (server/reply_budget.hpp); a
// command that knows how large its reply will be before it builds it (a
// file read, from the file's size) takes that room first, so that a crowd
// of such calls holds at most the budget while their replies are still
// being read and encoded, not only once they are ready. The reply then
// goes out on the room already held and is not charged again.
#pragma once

#include <cstddef>

#include "base/awaitable.hpp"

namespace pelorix {

// Replies below this size are written without the budget: the kernel's
// socket buffers take most of them at once.
inline constexpr std::size_t kLargeReplyBytes = 256u << 10;

class ReplyRoom {
 public:
  virtual ~ReplyRoom() = default;
  // Room for a reply of about `bytes`, held until the reply has been
  // written; a reply too small to be counted needs none. Waits a bounded
  // time; when there is no room by then, throws AppError, and the request
  // is answered with the budget's refusal in place of the command's error.
  virtual awaitable<void> take(std::size_t bytes) = 0;
};

}  // namespace pelorix

// RequestReplyRoom: the room one request's reply holds in the reply budget
// (server/reply_budget.hpp), from wherever it was first taken to the reply's
// last byte. A command that knows its reply's size takes it before it builds
// the reply (base/reply_room.hpp); any other large reply takes it once it
// is ready. Either way the reply is counted once: what was taken early is
// kept for it, and only what the finished reply needs beyond that is taken
// then.
//
// A request that finds no room in time is answered 503 with Retry-After
// (busy_response), early or late; the texts say which, since only the late
// refusal drops a result its command has made.
#pragma once

#include <chrono>
#include <optional>

#include "base/reply_room.hpp"
#include "server/http_connection.hpp"
#include "server/http_types.hpp"
#include "server/reply_budget.hpp"

namespace pelorix {

inline constexpr const char* kRoomRefusedEarly = "服务端繁忙：待发送的大回复已占满内存额度，本次调用没有执行，请稍后重试";
inline constexpr const char* kRoomRefusedLate = "服务端繁忙：待发送的大回复已占满内存额度，本次结果没有发出，请稍后重试";

class RequestReplyRoom final : public ReplyRoom {
 public:
  // Waits for room at most `wait`, as waiting on its peer for the
  // descriptor shedding (its client has nothing of its answer yet), and
  // ends the wait when `conn` is cut.
  RequestReplyRoom(HttpConnection& conn, ReplyBudget& budget, std::chrono::milliseconds wait)
      : conn_(conn), budget_(budget), wait_(wait) {}

  awaitable<void> take(std::size_t bytes) override;

  // Room for `res` as it is to be written: a small reply gives back what was
  // taken early; a large one is covered by it or takes the rest now. When
  // the room was refused, early or now, `res` becomes the 503 that goes
  // instead.
  awaitable<void> fit(HttpResponse& res);

  // The reply has been written, or will not be.
  void release() noexcept { held_.reset(); }
  std::size_t held() const noexcept { return held_ ? held_->units() : 0; }

 private:
  // Takes what a reply of `bytes` needs beyond what is held; false when
  // there is no room in time.
  awaitable<bool> grow_to(std::size_t bytes);
  void refuse(HttpResponse& res, const char* text) const;

  HttpConnection& conn_;
  ReplyBudget& budget_;
  const std::chrono::milliseconds wait_;
  std::optional<ReplyBudget::Ticket> held_;
  bool refused_early_ = false;
};

}  // namespace pelorix

/*
 * Gathers one request's tickets into a single hold through grow_to, which both take and fit call.
 * When take is refused it throws and leaves a flag; fit, given the finished reply later, reads
 * that flag first and swaps in the 503.
 */
#include "server/reply_room.hpp"

#include <algorithm>
#include <string>

#include "base/error.hpp"
#include "base/heap_return.hpp"
#include "base/log_limit.hpp"

namespace pelorix {

awaitable<void> RequestReplyRoom::take(std::size_t bytes) {
  if (bytes < kLargeReplyBytes) co_return;
  auto growing = grow_to(bytes);
  if (co_await std::move(growing)) co_return;
  refused_early_ = true;
  log_warn_limited("server", "reply budget before", "回复内存额度已满，拒绝需要大回复的调用",
                   {{"budget_mib", std::to_string(budget_.capacity() >> 20)}});
  throw AppError(ErrorKind::Timeout, "待发送的大回复已占满内存额度");
}

awaitable<void> RequestReplyRoom::fit(HttpResponse& res) {
  if (refused_early_) {
    refuse(res, kRoomRefusedEarly);
    co_return;
  }
  const std::size_t size = res.body().size();
  if (size < kLargeReplyBytes) {
    release();
    co_return;
  }
  auto growing = grow_to(size);
  if (co_await std::move(growing)) co_return;
  // The large body is about to be replaced by a short 503, so any part taken early goes back.
  release();
  refuse(res, kRoomRefusedLate);
  return_freed_memory(size);
  log_warn_limited("server", "reply budget", "回复内存额度已满，丢弃待发送的大回复",
                   {{"budget_mib", std::to_string(budget_.capacity() >> 20)}});
}

awaitable<bool> RequestReplyRoom::grow_to(std::size_t bytes) {
  // Capped as the budget caps it, or a reply above the capacity would keep asking for more.
  // Holding 10 MiB and needing 25, it takes 15.
  const std::size_t need = std::min(bytes, budget_.capacity());
  if (held() >= need) co_return true;
  std::optional<ReplyBudget::Ticket> more;
  {
    PeerWait wait(conn_);
    auto taking = budget_.take(need - held(), wait_, conn_.cut_notice);
    more = co_await std::move(taking);  // named first (see runtime.hpp)
  }
  if (!more) co_return false;
  if (held_) {
    held_->merge(std::move(*more));
  } else {
    held_ = std::move(more);
  }
  co_return true;
}

void RequestReplyRoom::refuse(HttpResponse& res, const char* text) const {
  // Rounded up, so 1500 ms is announced as 2 seconds.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait_).count();
  auto busy = busy_response(text, static_cast<unsigned>(seconds));
  busy.version(res.version());
  busy.keep_alive(res.keep_alive());
  res = std::move(busy);
}

}  // namespace pelorix

/*
 * Opens an SSH channel in small steps that the connection's thread repeats, while a coroutine
 * waits for the result. Each PendingOpen::advance picks up where the last one stopped: create and
 * attach the library channel, repeat the open call, then run the setup requests. The two sides
 * meet in OpenOutcome, whose mutex guards its flags and error: settle carries the result to the
 * caller, abandon carries the caller's withdrawal back. An open dropped before its answer leaves
 * an orphan, which repeated settle_orphan calls poll until it can be freed.
 */
#include "transport/ssh/channel_open.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "transport/ssh/channel.hpp"
#include "transport/ssh/library_error.hpp"

namespace pelorix::ssh {

std::string channel_open_timeout_text(std::chrono::milliseconds limit) {
  // The cast drops the fraction, so 1500 ms reads as 1 second.
  return fmt::format("SSH 服务器 {} 秒内未应答通道打开",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

OpenOutcome::OpenOutcome(asio::any_io_executor ex, std::function<void()> wake)
    : wake_(std::move(wake)), signal_(std::move(ex), 1) {}

void OpenOutcome::settle(std::exception_ptr error) noexcept {
  {
    std::lock_guard lock(m_);
    if (settled_) return;
    settled_ = true;
    error_ = std::move(error);
  }
  // The signal has room for one message, so a result settled before wait begins is kept for it.
  signal_.try_send(boost::system::error_code{});
}

bool OpenOutcome::abandoned() const noexcept {
  std::lock_guard lock(m_);
  return abandoned_;
}

void OpenOutcome::abandon() noexcept {
  {
    std::lock_guard lock(m_);
    // Once settled, the result stands: abandoning then changes nothing and does not wake the
    // thread.
    if (settled_ || abandoned_) return;
    abandoned_ = true;
  }
  wake_();
}

awaitable<void> OpenOutcome::wait() {
  try {
    co_await signal_.async_receive(asio::use_awaitable);
  } catch (...) {
    abandon();
    throw;
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(m_);
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

PendingOpen::PendingOpen(std::shared_ptr<Channel> channel, ChannelOpen open, ChannelSetup setup,
                         std::shared_ptr<OpenOutcome> outcome, std::chrono::steady_clock::time_point deadline,
                         std::chrono::milliseconds limit)
    : channel_(std::move(channel)),
      open_(std::move(open)),
      setup_(std::move(setup)),
      outcome_(std::move(outcome)),
      deadline_(deadline),
      limit_(limit) {}

PendingOpen::~PendingOpen() {
  // Never left unsettled, whatever path dropped it.
  if (outcome_) outcome_->settle(std::make_exception_ptr(AppError(ErrorKind::Ssh, "SSH 连接已断开")));
}

PendingOpen::State PendingOpen::advance(ssh_session session, std::chrono::steady_clock::time_point now) {
  if (!ch_ && !opened_) {
    ch_ = ssh_channel_new(session);
    if (!ch_) {
      give_up(std::make_exception_ptr(AppError(ErrorKind::Ssh, library_error_text(session, "打开通道失败"))), false);
      return State::Over;
    }
    channel_->attach(ch_);
  }
  if (outcome_->abandoned()) {
    give_up(std::make_exception_ptr(AppError(ErrorKind::Ssh, "通道打开已放弃")), !opened_);
    return State::Over;
  }
  // The deadline counts only when a call gives SSH_AGAIN, so an answer first seen after it is
  // still accepted.
  const bool late = now >= deadline_;
  if (!opened_) {
    int rc = open_(ch_);
    if (rc == SSH_AGAIN) {
      if (!late) return State::Waiting;
      give_up(std::make_exception_ptr(AppError(ErrorKind::Timeout, channel_open_timeout_text(limit_))), true);
      return State::Over;
    }
    // Confirmed and closed again before this look: the library calls that
    // a failed open, yet what the channel carried, its end included, is
    // already queued for the reader.
    bool closed_at_once = rc == SSH_ERROR && channel_->closed_by_server() && setup_.empty();
    if (rc != SSH_OK && !closed_at_once) {
      give_up(std::make_exception_ptr(AppError(ErrorKind::Ssh, library_error_text(session, "打开通道失败"))), false);
      return State::Over;
    }
    opened_ = true;
  }
  try {
    // step_ outlasts the call: if request 1 of 0 to 2 gives SSH_AGAIN, the next round starts at 1
    // and does not repeat request 0.
    for (; step_ < setup_.size(); ++step_) {
      std::string refusal;
      int rc = setup_[step_](session, ch_, refusal);
      if (rc == SSH_AGAIN) {
        if (!late) return State::Waiting;
        throw AppError(ErrorKind::Timeout, channel_open_timeout_text(limit_));
      }
      if (!refusal.empty()) {
        channel_->fail(std::move(refusal));
        break;
      }
    }
  } catch (...) {
    give_up(std::current_exception(), false);
    return State::Over;
  }
  // With ch_ and outcome_ both cleared, a later fail or the destructor finds nothing to end, so
  // the channel now in service is left alone.
  ch_ = nullptr;
  std::exchange(outcome_, nullptr)->settle(nullptr);
  return State::Opened;
}

void PendingOpen::fail(const std::string& why) noexcept {
  give_up(std::make_exception_ptr(AppError(ErrorKind::Ssh, why)), false);
}

// `unanswered`: the server has not answered the open yet, so the library
// channel outlives us as an orphan. Otherwise it goes with the channel
// (closed first when it was open).
void PendingOpen::give_up(std::exception_ptr error, bool unanswered) {
  if (ch_) {
    if (unanswered) {
      channel_->detach();
      orphan_ = Orphan{ch_, std::move(open_)};
    } else {
      // The reason reaches the waiting caller through the outcome, so the channel is given no text
      // of its own.
      channel_->fail("");
    }
    ch_ = nullptr;
  }
  if (outcome_) std::exchange(outcome_, nullptr)->settle(std::move(error));
}

bool settle_orphan(PendingOpen::Orphan& orphan) noexcept {
  int rc = orphan.open(orphan.ch);
  if (rc == SSH_AGAIN) return false;
  if (rc == SSH_OK) ssh_channel_close(orphan.ch);
  ssh_channel_free(orphan.ch);
  orphan.ch = nullptr;
  return true;
}

}  // namespace pelorix::ssh

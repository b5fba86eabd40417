/*
 * Frames pass from producers to one writer in push order, under a mutex that also guards the byte
 * counts and end state. A push adds the frame's size to the queued and unsent counts; next()
 * lowers only the first, written() later the second. The wake callback runs after the mutex is
 * released, so it may call next() itself.
 */
#include "server/hub_outbox.hpp"

#include <algorithm>

namespace pelorix {

Outbox::Outbox(std::uint64_t serial, std::uint64_t unsent_cap, std::function<void()> wake)
    : serial_(serial), cap_(unsent_cap), wake_(std::move(wake)) {}

bool Outbox::push(Frame& frame) {
  const Pushed pushed = push_unwoken(frame);
  if (pushed.wake) wake();
  return pushed.taken;
}

Outbox::Pushed Outbox::push_unwoken(Frame& frame) {
  std::lock_guard lock(mu_);
  if (end_ != OutboxEnd::Open) return {};
  const std::uint64_t size = frame.data.size();
  if (unsent_ + size > cap_) {
    end_ = OutboxEnd::Overflow;
    // Bytes of a frame already taken stay counted: with 90 unsent and 60 queued, 30 remain until
    // written() reports them.
    unsent_ -= queued_bytes_;
    queued_bytes_ = 0;
    frames_.clear();
    return Pushed{false, true};
  }
  queued_bytes_ += size;
  unsent_ += size;
  frames_.push_back(std::move(frame));
  return Pushed{true, std::exchange(writer_waiting_, false)};
}

void Outbox::wake() const {
  if (wake_) wake_();
}

Outbox::Next Outbox::next() {
  std::lock_guard lock(mu_);
  Next n;
  n.end = end_;
  if (end_ != OutboxEnd::Open) return n;
  if (frames_.empty()) {
    writer_waiting_ = true;
    return n;
  }
  queued_bytes_ -= frames_.front().data.size();
  n.frame = std::move(frames_.front());
  frames_.pop_front();
  return n;
}

void Outbox::written(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Capped at the bytes taken but not yet written, so unsent_ cannot drop below queued_bytes_ and
  // wrap around in a later subtraction.
  const std::uint64_t n = std::min(bytes, unsent_ - queued_bytes_);
  unsent_ -= n;
  written_ += n;
}

void Outbox::close(OutboxEnd why) {
  {
    std::lock_guard lock(mu_);
    if (end_ != OutboxEnd::Open || why == OutboxEnd::Open) return;
    end_ = why;
    unsent_ -= queued_bytes_;
    queued_bytes_ = 0;
    frames_.clear();
  }
  wake();
}

std::uint64_t Outbox::unsent_bytes() const {
  std::lock_guard lock(mu_);
  return unsent_;
}

Outbox::Progress Outbox::progress() const {
  std::lock_guard lock(mu_);
  return Progress{end_ == OutboxEnd::Open, unsent_, written_};
}

OutboxEnd Outbox::end() const {
  std::lock_guard lock(mu_);
  return end_;
}

}  // namespace pelorix

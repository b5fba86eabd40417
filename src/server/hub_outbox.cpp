#include "server/hub_outbox.hpp"

#include <algorithm>

namespace pelorix {

Outbox::Outbox(std::uint64_t serial, std::uint64_t unsent_cap, std::function<void()> wake)
    : serial_(serial), cap_(unsent_cap), wake_(std::move(wake)) {}

bool Outbox::push(Frame& frame) {
  bool wake = false;
  bool taken = false;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    if (end_ != OutboxEnd::Open) return false;
    const std::uint64_t size = frame.data.size();
    if (unsent_ + size > cap_) {
      end_ = OutboxEnd::Overflow;
      unsent_ -= queued_bytes_;
      queued_bytes_ = 0;
      frames_.clear();
      ready = take_ready_locked();
      wake = true;
    } else {
      queued_bytes_ += size;
      unsent_ += size;
      frames_.push_back(std::move(frame));
      taken = true;
      wake = std::exchange(writer_waiting_, false);
    }
  }
  for (auto& done : ready) done();
  if (wake && wake_) wake_();
  return taken;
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
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    unsent_ -= std::min(bytes, unsent_ - queued_bytes_);
    ready = take_ready_locked();
  }
  for (auto& done : ready) done();
}

void Outbox::close(OutboxEnd why) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    if (end_ != OutboxEnd::Open || why == OutboxEnd::Open) return;
    end_ = why;
    unsent_ -= queued_bytes_;
    queued_bytes_ = 0;
    frames_.clear();
    ready = take_ready_locked();
  }
  for (auto& done : ready) done();
  if (wake_) wake_();
}

std::uint64_t Outbox::unsent_bytes() const {
  std::lock_guard lock(mu_);
  return unsent_;
}

OutboxEnd Outbox::end() const {
  std::lock_guard lock(mu_);
  return end_;
}

void Outbox::when_unsent_at_most(std::uint64_t limit, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    if (end_ == OutboxEnd::Open && unsent_ > limit) {
      waiters_.push_back({limit, std::move(done)});
      return;
    }
  }
  done();
}

std::vector<std::function<void()>> Outbox::take_ready_locked() {
  assert(mu_.held());
  std::vector<std::function<void()>> ready;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (end_ != OutboxEnd::Open || unsent_ <= it->limit) {
      ready.push_back(std::move(it->done));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}

}  // namespace pelorix

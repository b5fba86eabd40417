// Ring storage of ReplayBuffer (see replay_buffer.hpp). Trimming only moves
// the head, so a push never shifts the bytes already stored.
#include "terminal/replay_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace pelorix::terminal {
namespace {
constexpr std::size_t kInitialCapacity = 1 << 20;
}

ReplayBuffer::ReplayBuffer(std::uint64_t limit)
    : ring_(new char[static_cast<std::size_t>(std::min<std::uint64_t>(limit, kInitialCapacity))]),
      capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kInitialCapacity))),
      limit_(limit) {}

void ReplayBuffer::drop_front(std::size_t n) noexcept {
  if (n >= size_) {
    head_ = 0;
    size_ = 0;
    return;
  }
  head_ = (head_ + n) % capacity_;
  size_ -= n;
}

void ReplayBuffer::grow(std::size_t needed) {
  std::size_t cap = std::max<std::size_t>(capacity_, 1);
  while (cap < needed) cap *= 2;
  cap = std::min<std::size_t>(cap, static_cast<std::size_t>(limit_));
  std::unique_ptr<char[]> next(new char[cap]);
  std::size_t first = std::min(size_, capacity_ - head_);
  std::memcpy(next.get(), ring_.get() + head_, first);
  std::memcpy(next.get() + first, ring_.get(), size_ - first);
  ring_ = std::move(next);
  capacity_ = cap;
  head_ = 0;
}

void replay_buffer_push(ReplayBuffer& b, std::string_view bytes) {
  if (b.limit_ == 0 || bytes.empty()) return;
  auto limit = static_cast<std::size_t>(b.limit_);
  if (bytes.size() >= limit) {
    // Only the chunk's own tail survives.
    bytes.remove_prefix(bytes.size() - limit);
    b.drop_front(b.size_);
  } else if (b.size_ + bytes.size() > limit) {
    b.drop_front(b.size_ + bytes.size() - limit);
  }
  if (b.size_ + bytes.size() > b.capacity_) b.grow(b.size_ + bytes.size());
  std::size_t end = (b.head_ + b.size_) % b.capacity_;
  std::size_t first = std::min(bytes.size(), b.capacity_ - end);
  std::memcpy(b.ring_.get() + end, bytes.data(), first);
  std::memcpy(b.ring_.get(), bytes.data() + first, bytes.size() - first);
  b.size_ += bytes.size();
}

std::string replay_buffer_tail(const ReplayBuffer& b, std::uint64_t max) {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, b.size_));
  std::string out(n, '\0');
  if (n == 0) return out;
  std::size_t start = (b.head_ + (b.size_ - n)) % b.capacity_;
  std::size_t first = std::min(n, b.capacity_ - start);
  std::memcpy(out.data(), b.ring_.get() + start, first);
  std::memcpy(out.data() + first, b.ring_.get(), n - first);
  return out;
}

}  // namespace pelorix::terminal

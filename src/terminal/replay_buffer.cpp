// Ring storage of ReplayBuffer (see replay_buffer.hpp). Trimming only moves
// the head, so a push never shifts the bytes already stored.
#include "terminal/replay_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace pelorix::terminal {
namespace {

// An anonymous mapping, not heap storage: untouched pages cost nothing, and
// a flood fills the ring in place instead of copying it on every doubling.
std::unique_ptr<char, ReplayBuffer::Unmap> reserve_ring(std::size_t bytes) {
  if (bytes == 0) return {nullptr, {0}};
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return {static_cast<char*>(p), {bytes}};
}

}  // namespace

void ReplayBuffer::Unmap::operator()(char* p) const noexcept {
  if (p) munmap(p, bytes);
}

ReplayBuffer::ReplayBuffer(std::uint64_t limit)
    : ring_(reserve_ring(static_cast<std::size_t>(limit))), capacity_(static_cast<std::size_t>(limit)), limit_(limit) {}

void ReplayBuffer::drop_front(std::size_t n) noexcept {
  if (n >= size_) {
    head_ = 0;
    size_ = 0;
    return;
  }
  head_ = (head_ + n) % capacity_;
  size_ -= n;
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

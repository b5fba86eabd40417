// ReplayBuffer: the newest raw output of one terminal tab, exactly as the
// shell sent it, up to a fixed byte limit. Newly attached clients, the dump,
// tail and export readers all read from it. It does no locking: the owning
// tab's replay lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelorix::terminal {

class ReplayBuffer {
 public:
  // Reserves `limit` bytes of address space; memory is only taken as the
  // shell's output first reaches each page, and nothing is ever copied to
  // grow. Throws std::bad_alloc when the space cannot be reserved.
  explicit ReplayBuffer(std::uint64_t limit);

  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t limit() const noexcept { return limit_; }

  // Releases the ring's reserved space.
  struct Unmap {
    std::size_t bytes;
    void operator()(char* p) const noexcept;
  };

 private:
  friend void replay_buffer_push(ReplayBuffer& buffer, std::string_view bytes);
  friend std::string replay_buffer_tail(const ReplayBuffer& buffer, std::uint64_t max);

  void drop_front(std::size_t n) noexcept;

  std::unique_ptr<char, Unmap> ring_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
  std::uint64_t limit_;
};

// Appends one chunk; afterwards the buffer holds exactly the last
// min(limit, total pushed) bytes ever pushed, oldest first.
void replay_buffer_push(ReplayBuffer& buffer, std::string_view bytes);

// A copy of the last min(max, stored) bytes, oldest first.
std::string replay_buffer_tail(const ReplayBuffer& buffer, std::uint64_t max);

}  // namespace pelorix::terminal

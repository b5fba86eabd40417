// Thread affinity: checks that code runs where the threading rules of
// base/runtime.hpp say it must. Debug and sanitizer builds (NDEBUG unset)
// record who runs where; release builds record nothing and every check
// passes. A strand needs nothing here: `strand.running_in_this_thread()`
// asks it directly.
#pragma once

#include <atomic>
#include <thread>

namespace pelorix {

// The one thread allowed to touch an object, such as an SSH connection's
// actor thread for its library session. That thread claims the object when
// it starts; the object's entry points `assert(owner.here())`.
class OwnerThread {
 public:
  void claim() noexcept {
#ifndef NDEBUG
    id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  // Whether the calling thread is the claimant; always true in release
  // builds.
  bool here() const noexcept {
#ifndef NDEBUG
    return id_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
    return true;
#endif
  }

 private:
#ifndef NDEBUG
  // Relaxed is enough: a thread only compares the owner with itself, and
  // the claim happens before any job reaches the owner.
  std::atomic<std::thread::id> id_{};
#endif
};

namespace detail {
inline bool& io_thread_flag() noexcept {
  thread_local bool on_io = false;
  return on_io;
}
}  // namespace detail

// Marks the calling thread as one that runs the server's io_contexts
// (base/io_loops.hpp, the I/O threads), where nothing may block.
inline void mark_io_thread() noexcept { detail::io_thread_flag() = true; }
// Whether the calling thread runs the server's io_contexts; blocking entry
// points (a store connection's borrow) assert it is not. Always false in
// release builds.
inline bool on_io_thread() noexcept {
#ifndef NDEBUG
  return detail::io_thread_flag();
#else
  return false;
#endif
}

}  // namespace pelorix

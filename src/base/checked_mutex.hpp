// CheckedMutex and CheckedSharedMutex: drop-in std::mutex and
// std::shared_mutex that, in debug builds, remember which thread holds them
// exclusively, so code that relies on a lock says so with
// `assert(mu.held())`, and a thread that locks what it already holds aborts
// instead of deadlocking. Release builds (NDEBUG) record nothing and
// `held()` is always true, like sqlite3_mutex_held(). The lock rules they
// check are listed in base/runtime.hpp.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace pelorix {

template <class Mutex>
class BasicCheckedMutex {
 public:
  void lock() {
    assert(!held_here() && "a thread locked a mutex it already holds");
    m_.lock();
    take();
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    take();
    return true;
  }
  void unlock() {
    assert(held() && "a thread unlocked a mutex it does not hold");
    drop();
    m_.unlock();
  }

  // Shared holders are not recorded; only taking a read lock while holding
  // the write lock is caught.
  void lock_shared()
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    assert(!held_here() && "a thread took a read lock on a mutex it holds for writing");
    m_.lock_shared();
  }
  bool try_lock_shared()
    requires requires(Mutex& m) { m.try_lock_shared(); }
  {
    return m_.try_lock_shared();
  }
  void unlock_shared()
    requires requires(Mutex& m) { m.unlock_shared(); }
  {
    m_.unlock_shared();
  }

  // Whether the calling thread holds the lock exclusively; always true in
  // release builds.
  bool held() const noexcept {
#ifndef NDEBUG
    return held_here();
#else
    return true;
#endif
  }

 private:
#ifndef NDEBUG
  bool held_here() const noexcept { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  void take() noexcept { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void drop() noexcept { owner_.store(std::thread::id{}, std::memory_order_relaxed); }
  // Relaxed is enough: a thread only ever compares the owner with itself,
  // and it alone wrote its own id there.
  std::atomic<std::thread::id> owner_{};
#else
  static constexpr bool held_here() noexcept { return false; }
  static void take() noexcept {}
  static void drop() noexcept {}
#endif
  Mutex m_;
};

using CheckedMutex = BasicCheckedMutex<std::mutex>;
using CheckedSharedMutex = BasicCheckedMutex<std::shared_mutex>;

}  // namespace pelorix

// CheckedMutex and CheckedSharedMutex: drop-in std::mutex and
// std::shared_mutex that, in debug builds, remember which threads hold them,
// so code that relies on a lock says so with `assert(mu.held())` (or
// `held_shared()` where a read lock is enough), and a thread that locks what
// it already holds aborts instead of deadlocking. Release builds (NDEBUG) record nothing and
// `held()` is always true, like sqlite3_mutex_held(). The lock rules they
// check are listed in base/runtime.hpp.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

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

  // A second read lock by the same thread is caught too: a writer queued
  // between the two would leave the thread waiting on itself.
  void lock_shared()
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    assert(!held_here() && "a thread took a read lock on a mutex it holds for writing");
    assert(!read_here() && "a thread took a read lock it already holds");
    m_.lock_shared();
    take_read();
  }
  bool try_lock_shared()
    requires requires(Mutex& m) { m.try_lock_shared(); }
  {
    if (!m_.try_lock_shared()) return false;
    take_read();
    return true;
  }
  void unlock_shared()
    requires requires(Mutex& m) { m.unlock_shared(); }
  {
    assert(read_here() && "a thread released a read lock it does not hold");
    drop_read();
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
  // Whether the calling thread holds the lock for reading or writing;
  // always true in release builds.
  bool held_shared() const noexcept {
#ifndef NDEBUG
    return held_here() || read_here();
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
  // The read locks the calling thread holds, of every checked mutex: a
  // thread holds few at a time, so a short list is enough.
  static std::vector<const void*>& reads_here() {
    thread_local std::vector<const void*> reads;
    return reads;
  }
  bool read_here() const noexcept {
    for (const void* m : reads_here())
      if (m == this) return true;
    return false;
  }
  void take_read() { reads_here().push_back(this); }
  void drop_read() noexcept {
    auto& reads = reads_here();
    for (auto it = reads.begin(); it != reads.end(); ++it)
      if (*it == this) {
        reads.erase(it);
        return;
      }
  }
#else
  static constexpr bool held_here() noexcept { return false; }
  static void take() noexcept {}
  static void drop() noexcept {}
  static constexpr bool read_here() noexcept { return false; }
  static void take_read() noexcept {}
  static void drop_read() noexcept {}
#endif
  Mutex m_;
};

using CheckedMutex = BasicCheckedMutex<std::mutex>;
using CheckedSharedMutex = BasicCheckedMutex<std::shared_mutex>;

}  // namespace pelorix

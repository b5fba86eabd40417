// A standard allocator whose blocks are zeroed before they go back, for the
// buffers that hold what a peer sent before it is parsed (a request's bytes
// carry passwords and keys in their bodies): neither a freed block nor one
// left behind when the buffer grows keeps them.
#pragma once

#include <cstddef>
#include <new>

#include <sodium.h>

namespace pelorix {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace pelorix

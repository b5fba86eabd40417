#include "base/wiping_heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sodium.h>

namespace pelorix {

void wiping_free(void* p) noexcept {
  if (!p) return;
  sodium_memzero(p, malloc_usable_size(p));
  std::free(p);
}

void* wiping_realloc(void* p, std::size_t size) noexcept {
  if (!p) return std::malloc(size);
  void* q = std::malloc(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(malloc_usable_size(p), size));
  wiping_free(p);
  return q;
}

}  // namespace pelorix

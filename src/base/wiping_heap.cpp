#include "base/wiping_heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sodium.h>

// The C library's own entry points, which the definitions of free and
// realloc below hand every call on to.
extern "C" {
void __libc_free(void* p) noexcept;
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t size) noexcept;
}

namespace pelorix {
namespace {

// Initial-exec: read without a call, so free() can test it before anything
// else, also while a thread is being set up or torn down.
__attribute__((tls_model("initial-exec"))) thread_local unsigned wipe_depth = 0;

}  // namespace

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

WipeFreedBlocks::WipeFreedBlocks() noexcept { ++wipe_depth; }
WipeFreedBlocks::~WipeFreedBlocks() { --wipe_depth; }

}  // namespace pelorix

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's free and realloc: defined in the executable, so every
// library's calls come here. Outside a WipeFreedBlocks scope they are the
// C library's, at the cost of one test.
extern "C" void free(void* p) noexcept {
  if (p && pelorix::wipe_depth > 0) sodium_memzero(p, malloc_usable_size(p));
  __libc_free(p);
}

extern "C" void* realloc(void* p, std::size_t size) noexcept {
  if (!p || pelorix::wipe_depth == 0) return __libc_realloc(p, size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  void* q = __libc_malloc(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(malloc_usable_size(p), size));
  free(p);
  return q;
}
#endif

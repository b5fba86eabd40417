#include "base/wiping_heap.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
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
namespace {

using FreeFn = void (*)(void*);
using ReallocFn = void* (*)(void*, std::size_t);

// Where free and realloc below hand their calls on: the C library's, or
// those of an allocator put in its place (LD_PRELOAD of another malloc, or
// the C library's own debugging one), whose blocks the C library's free
// would take for corruption. Found on first use; until then (and while the
// lookup itself frees) a block is kept rather than given to the wrong heap.
std::atomic<FreeFn> next_free{nullptr};
std::atomic<ReallocFn> next_realloc{nullptr};
__attribute__((tls_model("initial-exec"))) thread_local bool finding_next = false;

// An address the compiler cannot reason about, so that comparing two of
// them is done at run time.
template <typename Fn>
Fn opaque(Fn fn) {
  asm("" : "+r"(fn));
  return fn;
}

// The version the C library gives its heap's functions on this machine. A
// replacement may define them under that version only (the C library's
// debugging one does), which a lookup without a version passes by; another
// defines them without one, which a lookup of the version passes by.
#if defined(__x86_64__)
constexpr const char* kHeapVersion = "GLIBC_2.2.5";
#elif defined(__aarch64__)
constexpr const char* kHeapVersion = "GLIBC_2.17";
#else
constexpr const char* kHeapVersion = nullptr;
#endif

// `name` from the module that defines the process's malloc `heap`, so that
// blocks go back where they came from; else the first definition after
// the executable.
void* next_definition(const char* name, void* heap) {
  Dl_info of_heap{};
  void* plain = ::dlsym(RTLD_NEXT, name);
  if (!::dladdr(heap, &of_heap)) return plain;
  for (void* found : {plain, kHeapVersion ? ::dlvsym(RTLD_NEXT, name, kHeapVersion) : nullptr}) {
    Dl_info at{};
    if (found && ::dladdr(found, &at) && at.dli_fbase == of_heap.dli_fbase) return found;
  }
  return plain;
}

void find_next() {
  FreeFn f = __libc_free;
  ReallocFn r = __libc_realloc;
  // The process's malloc is the one every module's calls reach; the
  // executable does not define it.
  void* heap = reinterpret_cast<void*>(opaque(&malloc));
  if (heap != reinterpret_cast<void*>(opaque(&__libc_malloc))) {
    finding_next = true;
    f = reinterpret_cast<FreeFn>(next_definition("free", heap));
    r = reinterpret_cast<ReallocFn>(next_definition("realloc", heap));
    finding_next = false;
    if (!f || !r) std::abort();
  }
  next_realloc.store(r, std::memory_order_relaxed);
  next_free.store(f, std::memory_order_release);
}

FreeFn free_of_heap() {
  FreeFn f = next_free.load(std::memory_order_acquire);
  if (!f && !finding_next) {
    find_next();
    f = next_free.load(std::memory_order_acquire);
  }
  return f;
}

// A new block of the process's heap with the old one's bytes; the old one
// is left to the caller.
void* moved_block(void* p, std::size_t size) {
  void* q = std::malloc(size);
  if (q) std::memcpy(q, p, std::min(malloc_usable_size(p), size));
  return q;
}

}  // namespace

// The process's free and realloc: defined in the executable, so every
// library's calls come here. Outside a WipeFreedBlocks scope they are the
// heap's own, at the cost of one test.
extern "C" void free(void* p) noexcept {
  if (!p) return;
  if (pelorix::wipe_depth > 0) sodium_memzero(p, malloc_usable_size(p));
  if (FreeFn f = free_of_heap()) f(p);
}

extern "C" void* realloc(void* p, std::size_t size) noexcept {
  if (p && pelorix::wipe_depth > 0) {
    if (size == 0) {
      free(p);
      return nullptr;
    }
    void* q = moved_block(p, size);
    if (q) free(p);
    return q;
  }
  if (!free_of_heap()) return p ? moved_block(p, size) : std::malloc(size);
  return next_realloc.load(std::memory_order_relaxed)(p, size);
}
#endif

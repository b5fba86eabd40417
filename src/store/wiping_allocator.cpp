/*
 * A self-contained set of SQLite allocation callbacks that zero a block before returning it to the
 * C heap. Resizing goes through the same free, so outgrown blocks are zeroed too.
 */
#include "store/wiping_allocator.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sodium.h>

namespace pelorix::store {
namespace {

void* wiping_malloc(int n) { return std::malloc(static_cast<std::size_t>(n)); }

void wiping_free(void* p) {
  if (!p) return;
  // Covers the usable size, not the requested one, because wiping_size reports the whole block to
  // SQLite, which may fill it.
  sodium_memzero(p, malloc_usable_size(p));
  std::free(p);
}

// Never realloc: it could move the bytes and free the old block unwiped.
void* wiping_realloc(void* p, int n) {
  if (!p) return wiping_malloc(n);
  void* q = std::malloc(static_cast<std::size_t>(n));
  // The old block stays intact on failure, as SQLite expects of a failed resize.
  if (!q) return nullptr;
  // Growing from 24 usable bytes to 100 copies 24; shrinking to 10 copies 10.
  std::memcpy(q, p, std::min(malloc_usable_size(p), static_cast<std::size_t>(n)));
  wiping_free(p);
  return q;
}

int wiping_size(void* p) { return p ? static_cast<int>(malloc_usable_size(p)) : 0; }
int wiping_roundup(int n) { return (n + 7) & ~7; }
int wiping_init(void*) { return SQLITE_OK; }
void wiping_shutdown(void*) {}

const sqlite3_mem_methods kMethods{wiping_malloc, wiping_free,  wiping_realloc,  wiping_size,
                                   wiping_roundup, wiping_init, wiping_shutdown, nullptr};

}  // namespace

const sqlite3_mem_methods& wiping_sqlite_allocator() { return kMethods; }

}  // namespace pelorix::store

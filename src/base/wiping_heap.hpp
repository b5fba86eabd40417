// The C library's heap with every block zeroed before it goes back, for the
// C libraries that let us choose their allocator (SQLite, libcurl): request
// texts, headers and rows with secrets pass through their buffers, and a
// freed block must not keep them. For the calls into libraries that take
// no allocator (the SSH library importing a key, the JSON parser reading a
// secret's record), WipeFreedBlocks has every block that thread frees
// zeroed while it lasts.
#pragma once

#include <cstddef>

namespace pelorix {

// free() after zeroing the block over its usable size; null is a no-op.
void wiping_free(void* p) noexcept;

// Never the C library's realloc, which could move the bytes and free the old
// block unwiped: a new block, the copy, then wiping_free of the old one.
// Null `p` allocates; null is returned (and `p` kept) when out of memory.
void* wiping_realloc(void* p, std::size_t size) noexcept;

// While one lives, every block this thread frees, by free(), realloc() or
// operator delete, from any library, is zeroed first, and realloc() never
// leaves the old block behind unwiped. Scopes nest. Meant for one short
// call that handles a secret; the rest of the process pays one
// thread-local test per free. Builds under a sanitizer, whose allocator
// replaces the C library's, leave blocks as they are.
class WipeFreedBlocks {
 public:
  WipeFreedBlocks() noexcept;
  ~WipeFreedBlocks();
  WipeFreedBlocks(const WipeFreedBlocks&) = delete;
  WipeFreedBlocks& operator=(const WipeFreedBlocks&) = delete;
};

}  // namespace pelorix

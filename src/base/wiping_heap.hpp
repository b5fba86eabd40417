// The C library's heap with every block zeroed before it goes back, for the
// C libraries that let us choose their allocator (SQLite, libcurl): request
// texts, headers and rows with secrets pass through their buffers, and a
// freed block must not keep them.
#pragma once

#include <cstddef>

namespace pelorix {

// free() after zeroing the block over its usable size; null is a no-op.
void wiping_free(void* p) noexcept;

// Never the C library's realloc, which could move the bytes and free the old
// block unwiped: a new block, the copy, then wiping_free of the old one.
// Null `p` allocates; null is returned (and `p` kept) when out of memory.
void* wiping_realloc(void* p, std::size_t size) noexcept;

}  // namespace pelorix

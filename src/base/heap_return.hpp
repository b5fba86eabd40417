// Handing freed memory back to the system. The heap keeps what large values
// leave behind (request bodies, replies, query results, documents read from
// peers) for reuse, so without this a server that once served a large call
// stays large while idle. Every path that frees a value of several MiB calls
// return_freed_memory once it is gone.
#pragma once

#include <cstddef>

namespace pelorix {

// Smaller values are left to the heap: they are reused by the next calls.
inline constexpr std::size_t kReturnFreedAtBytes = 4u << 20;

// Call after freeing a value of about `freed_bytes`. From kReturnFreedAtBytes
// on, the heap's free pages go back to the system, on the blocking pool
// (trimming walks every heap) and with at most one trim waiting at a time.
// Safe from any thread; never blocks the caller.
void return_freed_memory(std::size_t freed_bytes);

}  // namespace pelorix

// Handing freed heap memory back to the system once a large reply or result
// is gone. The heap keeps what was freed for reuse, so without this one
// answer of many MiB would leave the idle server that much larger.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "server/runtime.hpp"

namespace pelorix {

// TODO(merge): stands in for return_freed_memory (server/heap_return.hpp),
// which takes the same argument; swap the callers over and remove this file.
// Call after freeing about `freed_bytes`; from 4 MiB on, the heap's free
// pages go back to the system, trimmed on the blocking pool.
inline void give_back_freed_memory(std::size_t freed_bytes) {
  if (freed_bytes < (4u << 20)) return;
  asio::post(blocking_pool(), [] { malloc_trim(0); });
}

}  // namespace pelorix

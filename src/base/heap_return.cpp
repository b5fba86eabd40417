// return_freed_memory; see heap_return.hpp.
#include "base/heap_return.hpp"

#include <malloc.h>

#include <atomic>

#include "base/runtime.hpp"

namespace pelorix {

void return_freed_memory(std::size_t freed_bytes) {
  static std::atomic<bool> waiting{false};
  if (freed_bytes < kReturnFreedAtBytes || waiting.exchange(true)) return;
  asio::post(blocking_pool(), [] {
    // Cleared first: memory freed while this trim runs asks for another.
    waiting.store(false);
    malloc_trim(0);
  });
}

}  // namespace pelorix

// ByteStream: the ordered, reliable byte pipe an SFTP session runs over.
// The SSH connection implements it over a channel driven by its actor
// thread; tests implement it over the pipes of a local sftp-server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/runtime.hpp"

namespace pelorix::sftp {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Writes all of `bytes` or throws. The session calls it from one
  // coroutine at a time, always on its own strand.
  virtual awaitable<void> write(std::span<const std::uint8_t> bytes) = 0;

  // Places at least one byte at the start of `buffer` and returns the count;
  // returns 0 at the end of the stream; throws on failure. Called from one
  // coroutine at a time, always on the session's strand.
  virtual awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;

  // Ends the stream: pending and later reads and writes finish (0 or a
  // throw). Called on the session's strand; must be idempotent.
  virtual void close() = 0;
};

}  // namespace pelorix::sftp

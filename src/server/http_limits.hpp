// How long an HTTP peer may hold a connection without moving its request
// along, and how fast a request body must come. Past any of them the
// connection closes without a reply. A request that has been dispatched
// (its command running, its reply being written) has no limit.
//
// A body is bounded twice: no byte for `stall` closes it, and so does a
// pace below `body_min_rate` on average, counted from `stall` after the
// body began. The second bound is what ends a peer that sends a byte just
// often enough to beat the first: a body of n bytes has at most
// stall + n / body_min_rate to arrive, however it is spread out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelorix {

struct HttpLimits {
  // The complete header of a request: from the connect for the first one,
  // from its first byte for a later one.
  std::chrono::milliseconds header{30'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive{30'000};
  // A body with no new byte; also the grace before its pace is counted.
  std::chrono::milliseconds stall{30'000};
  std::uint64_t body_min_rate = 16 * 1024;  // bytes per second
  // After the last reply of a connection, what the peer still sends (a
  // body that was not read, a next request) is read and dropped this long,
  // so that the close does not reset the connection before the peer has
  // read the reply.
  std::chrono::milliseconds linger{2'000};
};

// The environment variable that replaces the header, keep-alive and stall
// limits with one value in milliseconds. Not listed in --help: it exists so
// tests need not wait out the real limits.
inline constexpr const char* kHttpLimitEnv = "PELORIX_HTTP_LIMIT_MS";
inline constexpr std::int64_t kHttpLimitMinMs = 100;
inline constexpr std::int64_t kHttpLimitMaxMs = 3'600'000;

// The limits with that value applied; none when `value` is not a whole
// number of milliseconds from kHttpLimitMinMs to kHttpLimitMaxMs.
std::optional<HttpLimits> http_limits_with(std::string_view value);

// The steady-clock time by which a body's next bytes must have come, given
// when it began and how many of its bytes have arrived.
std::chrono::steady_clock::time_point body_deadline(const HttpLimits& limits,
                                                    std::chrono::steady_clock::time_point began,
                                                    std::uint64_t received);

}  // namespace pelorix

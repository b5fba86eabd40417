// How long an HTTP peer may hold a connection without moving its request
// or its reply along, and how fast a request body must come and a reply be
// taken. Past any of them the connection closes (without a reply, or with
// the rest of the reply unsent). A command that runs has no limit of its
// own here; the stop bounds it (bin/serve.cpp).
//
// A body, and a reply, is bounded twice: no byte moved for `stall` closes
// it, and so does a pace below `body_min_rate` on average, counted from
// `stall` after it began. The second bound is what ends a peer that moves
// a byte just often enough to beat the first: n bytes have at most
// stall + n / body_min_rate to pass, however they are spread out.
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
  std::uint64_t body_min_rate = 16 * 1024;  // bytes per second, bodies and replies
  // How long a request waits for room in the body budget, or a reply in
  // the reply budget, before it is refused with 503: the room is held by
  // other clients' transfers, which this one must not wait out.
  std::chrono::milliseconds room_wait{5'000};
  // How long a stop lets dispatched requests finish before it cuts them.
  std::chrono::milliseconds stop_grace{10'000};
  // After the last reply of a connection, what the peer still sends (a
  // body that was not read, a next request) is read and dropped this long,
  // so that the close does not reset the connection before the peer has
  // read the reply.
  std::chrono::milliseconds linger{2'000};
};

// The environment variable that replaces the header, keep-alive and stall
// limits with one value in milliseconds. Listed in --help as for tests
// only: it exists so tests need not wait out the real limits.
inline constexpr const char* kHttpLimitEnv = "PELORIX_HTTP_LIMIT_MS";
inline constexpr std::int64_t kHttpLimitMinMs = 100;
inline constexpr std::int64_t kHttpLimitMaxMs = 3'600'000;

// The limits with that value applied; none when `value` is not a whole
// number of milliseconds from kHttpLimitMinMs to kHttpLimitMaxMs.
std::optional<HttpLimits> http_limits_with(std::string_view value);

// The environment variable that sets the stop's grace, in whole seconds
// from 0 to kStopGraceMaxSeconds; listed in --help and the README.
inline constexpr const char* kStopGraceEnv = "PELORIX_STOP_GRACE";
inline constexpr std::int64_t kStopGraceMaxSeconds = 3600;

// The grace `value` names; none when it is not a whole number of seconds
// in that range.
std::optional<std::chrono::milliseconds> stop_grace_with(std::string_view value);

// The steady-clock time by which a body's next bytes must have come, or a
// reply's next bytes must have been taken, given when it began and how
// many of its bytes have passed.
std::chrono::steady_clock::time_point transfer_deadline(const HttpLimits& limits,
                                                        std::chrono::steady_clock::time_point began,
                                                        std::uint64_t moved);

}  // namespace pelorix

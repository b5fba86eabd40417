/*
 * Parses the limits strictly, refusing trailing characters and out-of-range numbers instead of
 * clamping them, and works out how long a transfer may go on.
 */
#include "server/http_limits.hpp"

#include <algorithm>
#include <charconv>

namespace pelorix {

std::optional<HttpLimits> http_limits_with(std::string_view value) {
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  if (ms < kHttpLimitMinMs || ms > kHttpLimitMaxMs) return std::nullopt;
  HttpLimits limits;
  limits.header = limits.keep_alive = limits.stall = std::chrono::milliseconds(ms);
  return limits;
}

std::optional<std::chrono::milliseconds> stop_grace_with(std::string_view value) {
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  if (seconds < 0 || seconds > kStopGraceMaxSeconds) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::chrono::steady_clock::time_point transfer_deadline(const HttpLimits& limits,
                                                        std::chrono::steady_clock::time_point began,
                                                        std::uint64_t moved) {
  using namespace std::chrono;
  // The floor of 1 avoids a division by zero. At the default rate of 16384 bytes per second,
  // 1638400 bytes moved earn 100000 ms.
  const auto paced = milliseconds(moved * 1000 / std::max<std::uint64_t>(limits.body_min_rate, 1));
  // The earlier bound wins: with the default stall, that transfer must move again within 30 s and
  // no later than 130 s after it began.
  return std::min(steady_clock::now() + limits.stall, began + limits.stall + paced);
}

}  // namespace pelorix

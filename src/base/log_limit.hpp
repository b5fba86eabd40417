// WARN lines about what outsiders can repeat at will: failed logins,
// refused requests, writes that keep failing. A cause's first line is
// written at once; repeats within a minute are only counted, and the first
// line after that minute says how many were left out (`suppressed=N`), so a
// flood costs one line a minute per cause instead of one per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/log.hpp"

namespace pelorix {

inline constexpr std::chrono::seconds kLogRepeatWindow{60};
// Causes tracked one by one; past this many, new causes share one count.
inline constexpr std::size_t kLogLimitedCauses = 256;

// `cause` names what repeats ("ssh 10.0.0.5:22", "origin"); it is the
// key of the count, not written itself. The line never holds a secret: the
// callers pass names, addresses and error texts only.
void log_warn_limited(std::string_view target, std::string_view cause, std::string_view message,
                      std::initializer_list<LogField> fields);

// A connection to a peer that failed, its login included: `message` (such
// as "SSH 连接失败") with the peer, the user and the error, counted per
// peer.
void log_failed_connect(std::string_view target, std::string_view message, std::string_view host,
                        std::uint16_t port, std::string_view user, std::string_view error);

// For tests: forgets every cause's count; sets how long a cause stays
// quiet after its line (kLogRepeatWindow unless told).
void log_limit_reset(std::chrono::nanoseconds window = kLogRepeatWindow);
// For tests: the quiet time from now on, the counts kept.
void log_limit_set_window(std::chrono::nanoseconds window);

}  // namespace pelorix

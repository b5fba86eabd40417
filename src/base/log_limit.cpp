/*
 * Throttles repeated warnings with a table keyed by cause. A limited warning first goes through
 * admit(), which either counts it silently or lets it through with the number held back since the
 * last written line. The table and window are shared by all threads under one mutex, released
 * before the line is logged.
 */
#include "base/log_limit.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelorix {
namespace {

struct Repeats {
  std::chrono::steady_clock::time_point written;
  std::uint64_t left_out = 0;
};

std::mutex g_mu;
std::unordered_map<std::string, Repeats> g_causes;  // guarded by g_mu
std::chrono::nanoseconds g_window = kLogRepeatWindow;  // guarded by g_mu

constexpr std::string_view kOtherCauses = "(其他)";

// Whether this line is written, and how many of its cause were left out
// before it. Causes past the cap share one entry; stale ones make room.
bool admit(std::string_view cause, std::uint64_t& left_out) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(g_mu);
  auto it = g_causes.find(std::string(cause));
  if (it == g_causes.end()) {
    // Stale entries are swept only when a new cause meets a full table, so the usual lookup stays
    // cheap.
    if (g_causes.size() >= kLogLimitedCauses) {
      std::erase_if(g_causes, [&](const auto& e) { return now - e.second.written >= g_window; });
    }
    // The shared entry may itself join a full table, so the map can hold one more than
    // kLogLimitedCauses.
    const bool room = g_causes.size() < kLogLimitedCauses;
    it = g_causes.find(std::string(room ? cause : kOtherCauses));
    if (it == g_causes.end()) {
      g_causes.emplace(std::string(room ? cause : kOtherCauses), Repeats{now, 0});
      left_out = 0;
      return true;
    }
  }
  Repeats& r = it->second;
  // A suppressed line does not move `written`, so a steady flood still gets one line per window.
  if (now - r.written < g_window) {
    ++r.left_out;
    return false;
  }
  left_out = r.left_out;
  r = Repeats{now, 0};
  return true;
}

}  // namespace

void log_warn_limited(std::string_view target, std::string_view cause, std::string_view message,
                      std::initializer_list<LogField> fields) {
  std::uint64_t left_out = 0;
  if (!admit(cause, left_out)) return;
  if (left_out == 0) {
    log_event(spdlog::level::warn, target, message, fields);
    return;
  }
  std::vector<LogField> all(fields.begin(), fields.end());
  all.emplace_back("suppressed", left_out);
  log_event_list(spdlog::level::warn, target, message, all);
}

void log_failed_connect(std::string_view target, std::string_view message, std::string_view host,
                        std::uint16_t port, std::string_view user, std::string_view error) {
  // The user is not part of the cause, so tries with many names against one host and port share
  // one count.
  const std::string cause = std::string(message) + " " + std::string(host) + ":" + std::to_string(port);
  log_warn_limited(target, cause, message, {{"host", host}, {"port", port}, {"user", user}, {"error", error}});
}

void log_limit_reset(std::chrono::nanoseconds window) {
  std::lock_guard lk(g_mu);
  g_causes.clear();
  g_window = window;
}

void log_limit_set_window(std::chrono::nanoseconds window) {
  std::lock_guard lk(g_mu);
  g_window = window;
}

}  // namespace pelorix

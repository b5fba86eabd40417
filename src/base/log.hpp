// Structured logging: every event has a level, a target, a message and
// named fields. Lines go to the daily UTC-dated file under logs/ through a
// writer thread, or to standard output when that file cannot be opened.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace pelorix {

// The longest field value written whole; longer ones are cut (see
// bounded_log_value) so that no outside input, however large, makes a log
// line longer than a few hundred bytes.
constexpr std::size_t kLogValueLimit = 256;
constexpr std::size_t kLogMessageLimit = 1024;

// `v` itself when it has at most `limit` bytes; otherwise its first bytes up
// to `limit`, cut back to a UTF-8 character boundary, followed by
// "…(N bytes)" with the full length.
std::string bounded_log_value(std::string_view v, std::size_t limit = kLogValueLimit);

// A named value of an event. Text values are bounded as they are taken, so
// a huge value is never copied whole only to be cut later.
struct LogField {
  std::string_view name;
  std::string value;
  LogField(std::string_view n, std::string_view v) : name(n), value(bounded_log_value(v)) {}
  LogField(std::string_view n, const std::string& v) : LogField(n, std::string_view(v)) {}
  LogField(std::string_view n, const char* v) : LogField(n, std::string_view(v)) {}
  LogField(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N>>>
  LogField(std::string_view n, N v) : name(n), value(std::to_string(v)) {}
};

// Emits one event. Field values are escaped so a value can never start a
// new log line. Messages are constant texts; a message longer than
// kLogMessageLimit is cut like a field value all the same.
void log_event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
// The same with fields gathered at run time.
void log_event_list(spdlog::level::level_enum level, std::string_view target, std::string_view message,
                    std::span<const LogField> fields);

inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(spdlog::level::info, target, message, f);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(spdlog::level::warn, target, message, f);
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(spdlog::level::err, target, message, f);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(spdlog::level::debug, target, message, f);
}

// Keeps the file writer alive; releasing it writes out the queued lines
// (waiting a bounded time) and stops the writer thread.
class LogGuard {
 public:
  LogGuard() = default;
  ~LogGuard();
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
};

// How many days of log files are kept: a file dated more than this many
// UTC days before today is removed when logging starts and at each new
// day's file. PELORIX_LOG_KEEP_DAYS, 1 to 36500, sets it.
inline constexpr unsigned kLogKeepDaysDefault = 14;
inline constexpr const char* kLogKeepDaysEnv = "PELORIX_LOG_KEEP_DAYS";
// The number of days in `text` (decimal digits only, 1 to 36500), or
// nullopt.
std::optional<unsigned> log_keep_days_from(std::string_view text);

// Installs the process-wide logger writing to `logs_dir`, keeping
// `keep_days` days of files. Returns a guard when the file works, null
// after falling back to standard output (the fallback is announced on
// standard error; colour codes only when that is a terminal and NO_COLOR
// is not set).
std::unique_ptr<LogGuard> init_logging(const std::filesystem::path& logs_dir,
                                       unsigned keep_days = kLogKeepDaysDefault);

// The level filter: PELORIX_LOG holding trace/debug/info/warn/error/off,
// anything else "info".
spdlog::level::level_enum log_level_from_env();

// Waits (a bounded time) until the queued lines are written.
void flush_logs();
// Flushes and stops the writer thread (right before the process ends).
void shutdown_logging();

}  // namespace pelorix

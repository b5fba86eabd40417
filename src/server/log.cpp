/*
 * Sends events as single lines through spdlog's default logger, which init_logging installs:
 * normally an async logger whose one worker thread writes to a file per UTC day, or a console
 * logger when that setup throws. log_event builds the whole line on the calling thread, escaping
 * message and values, and hands it over; the worker then formats it and writes it to the
 * descriptor. shutdown_logging comes last, since spdlog drops the default logger there and later
 * events are discarded.
 */
#include "server/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace pelorix {
namespace {

// The Z is literal text, so it is true only with pattern_time_type::utc, which both set_pattern
// calls pass.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %5l %v";
constexpr std::size_t kQueueLines = 128000;

std::string utc_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// One file per UTC day: pelorix.log.YYYY-MM-DD, switched at the first write
// after the date changes. Files are private to the owner (they may hold
// host names, user names and paths).
class UtcDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit UtcDailyFileSink(std::filesystem::path dir) : dir_(std::move(dir)) {
    open_for(std::time(nullptr));  // throws when the file cannot be opened
  }
  ~UtcDailyFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Dated by when the line was logged, not written: one queued at 23:59:59 UTC still goes to
    // that day's file if the worker reaches it after midnight.
    auto t = std::chrono::system_clock::to_time_t(msg.time);
    if (utc_date(t) != date_) {
      try {
        open_for(t);
      } catch (...) {
        // keep writing to the old file rather than losing lines
      }
    }
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    const char* p = out.data();
    std::size_t left = out.size();
    // write may take only part of the line, so the rest goes in further rounds; an error other
    // than EINTR gives up what is left of this line without throwing.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing to flush: sink_it_ hands its bytes straight to the kernel, with no buffer in between.
  void flush_() override {}

 private:
  void open_for(std::time_t t) {
    std::string date = utc_date(t);
    auto path = dir_ / ("pelorix.log." + date);
    // The new file is opened before the old one is closed and before date_ changes: on failure fd_
    // still works, and the next line tries again.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = std::move(date);
  }

  std::filesystem::path dir_;
  std::string date_;
  int fd_ = -1;
};

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative, below 0x20, and force
  // quotes.
  for (unsigned char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string escape_message(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    if (c == '\n') out.append("\\n");
    else if (c == '\r') out.append("\\r");
    else out.push_back(c);
  }
  return out;
}

}  // namespace

LogGuard::~LogGuard() { flush_logs(); }

spdlog::level::level_enum log_level_from_env() {
  const char* v = std::getenv("PELORIX_LOG");
  if (!v) return spdlog::level::info;
  std::string_view s(v);
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  // Names match exactly: "WARN" or an unlisted word falls through to info.
  for (auto& [name, lvl] : kLevels) {
    if (s == name) return lvl;
  }
  return spdlog::level::info;
}

std::unique_ptr<LogGuard> init_logging(const std::filesystem::path& logs_dir) {
  auto level = log_level_from_env();
  try {
    // The sink opens its file here, so an unusable directory throws before a thread pool exists or
    // the default logger is replaced.
    auto sink = std::make_shared<UtcDailyFileSink>(logs_dir);
    spdlog::init_thread_pool(kQueueLines, 1);
    // With the queue full the oldest line is overwritten, so a slow disk loses lines instead of
    // blocking callers.
    auto logger = std::make_shared<spdlog::async_logger>("pelorix", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::overrun_oldest);
    logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
    logger->set_level(level);
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    return std::make_unique<LogGuard>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Pelorix] 日志文件不可用（%s），本次运行日志仅输出到控制台\n", e.what());
    const char* nc = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty string still leaves colour on.
    bool colour = !(nc && *nc);
    std::shared_ptr<spdlog::logger> logger =
        colour ? spdlog::stdout_color_mt("pelorix-console") : spdlog::stdout_logger_mt("pelorix-console");
    logger->set_pattern(colour ? "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v" : kPattern, spdlog::pattern_time_type::utc);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    return nullptr;
  }
}

void log_event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  auto logger = spdlog::default_logger_raw();
  if (!logger || !logger->should_log(level)) return;
  std::string line;
  line.reserve(64 + message.size());
  line.append(target).append(": ").append(escape_message(message));
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.name).push_back('=');
    append_value(line, f.value);
  }
  // Passed as an argument, not as the format, so braces in the text are printed as they stand.
  logger->log(level, "{}", line);
}

void shutdown_logging() {
  flush_logs();
  spdlog::shutdown();
}

void flush_logs() {
  if (auto l = spdlog::default_logger_raw()) l->flush();
}

}  // namespace pelorix

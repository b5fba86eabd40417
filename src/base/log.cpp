#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log_queue.hpp"

namespace pelorix {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %5l %v";
constexpr const char* kColourPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v";
constexpr std::size_t kQueueLines = 128000;
// How long a flush or the guard's release waits for the writer.
constexpr std::chrono::seconds kFlushLimit{2};

// Set once by init_logging and never destroyed: threads may still log while
// the process ends, and the writer thread owns its own share.
std::atomic<LogQueue*> g_queue{nullptr};

void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string utc_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

constexpr std::string_view kLogFilePrefix = "pelorix.log.";

// Whether `name` is a day's log file: the prefix, then YYYY-MM-DD.
bool is_day_file(std::string_view name) {
  if (name.size() != kLogFilePrefix.size() + 10 || name.substr(0, kLogFilePrefix.size()) != kLogFilePrefix) return false;
  std::string_view date = name.substr(kLogFilePrefix.size());
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

// Removes the day files dated before `oldest_kept` (YYYY-MM-DD: the text
// order is the date order). Files it cannot remove stay; nothing else in
// the directory is touched.
void remove_day_files_before(const std::filesystem::path& dir, const std::string& oldest_kept) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_day_file(name) && name.substr(kLogFilePrefix.size()) < oldest_kept) ::unlink(it->path().c_str());
  }
}

// One file per UTC day: pelorix.log.YYYY-MM-DD, switched at the first line
// stamped after the date changes; each switch removes the files past the
// days kept. Files are private to the owner (they may hold host names, user
// names and paths). Used by the writer thread only.
class UtcDailyFile {
 public:
  UtcDailyFile(std::filesystem::path dir, unsigned keep_days) : dir_(std::move(dir)), keep_days_(keep_days) {
    open_for(std::time(nullptr));  // throws when the file cannot be opened
  }
  ~UtcDailyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  UtcDailyFile(const UtcDailyFile&) = delete;
  UtcDailyFile& operator=(const UtcDailyFile&) = delete;

  void write(const LogLine& line) {
    auto t = std::chrono::system_clock::to_time_t(line.time);
    if (utc_date(t) != date_) {
      try {
        open_for(t);
      } catch (...) {
        // keep writing to the old file rather than losing lines
      }
    }
    write_all(fd_, line.text);
  }

 private:
  void open_for(std::time_t t) {
    std::string date = utc_date(t);
    auto path = dir_ / ("pelorix.log." + date);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = std::move(date);
    remove_day_files_before(dir_, utc_date(t - static_cast<std::time_t>(keep_days_) * 86400));
  }

  std::filesystem::path dir_;
  unsigned keep_days_;
  std::string date_;
  int fd_ = -1;
};

// Formats on the caller's thread (spdlog serialises calls into a sink) and
// hands the finished line to the queue. With `colour`, the level is wrapped
// in the terminal's colour codes.
class QueuedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  QueuedSink(LogQueue& queue, bool colour) : queue_(queue), colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    std::string text(out.data(), out.size());
    if (colour_ && msg.color_range_end > msg.color_range_start && msg.color_range_end <= text.size()) {
      text.insert(msg.color_range_end, "\033[0m");
      text.insert(msg.color_range_start, level_colour(msg.level));
    }
    queue_.push({msg.time, std::move(text)});
  }
  void flush_() override {}

 private:
  static const char* level_colour(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::err: return "\033[31m\033[1m";
      default: return "\033[1m\033[41m";
    }
  }

  LogQueue& queue_;
  bool colour_;
};

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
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
  if (m.size() > kLogMessageLimit) return escape_message(bounded_log_value(m, kLogMessageLimit));
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    if (c == '\n') out.append("\\n");
    else if (c == '\r') out.append("\\r");
    else out.push_back(c);
  }
  return out;
}

// Takes spdlog's formatting and level filter, with our own queue and sinks
// behind them in place of spdlog's preallocated ring.
void install_logger(std::unique_ptr<LogQueue> queue, bool colour, spdlog::level::level_enum level) {
  auto sink = std::make_shared<QueuedSink>(*queue, colour);
  g_queue = queue.release();
  auto logger = std::make_shared<spdlog::logger>("pelorix", std::move(sink));
  logger->set_pattern(colour ? kColourPattern : kPattern, spdlog::pattern_time_type::utc);
  logger->set_level(level);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

std::string bounded_log_value(std::string_view v, std::size_t limit) {
  if (v.size() <= limit) return std::string(v);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…({} bytes)", v.substr(0, cut), v.size());
}

LogGuard::~LogGuard() {
  if (auto* q = g_queue.load()) q->close(kFlushLimit);
}

spdlog::level::level_enum log_level_from_env() {
  const char* v = std::getenv("PELORIX_LOG");
  if (!v) return spdlog::level::info;
  std::string_view s(v);
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (auto& [name, lvl] : kLevels) {
    if (s == name) return lvl;
  }
  return spdlog::level::info;
}

std::optional<unsigned> log_keep_days_from(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    days = days * 10 + static_cast<unsigned>(c - '0');
  }
  if (days < 1 || days > 36500) return std::nullopt;
  return days;
}

std::unique_ptr<LogGuard> init_logging(const std::filesystem::path& logs_dir, unsigned keep_days) {
  auto level = log_level_from_env();
  std::shared_ptr<UtcDailyFile> file;
  try {
    file = std::make_shared<UtcDailyFile>(logs_dir, keep_days);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Pelorix] 日志文件不可用（%s），本次运行日志仅输出到控制台\n", e.what());
    // Colour codes are for a terminal: a file or a pipe (a service
    // manager's journal) gets the plain text.
    const char* nc = std::getenv("NO_COLOR");
    bool colour = !(nc && *nc) && ::isatty(STDOUT_FILENO) == 1;
    auto to_stdout = [](const LogLine& line) { write_all(STDOUT_FILENO, line.text); };
    install_logger(std::make_unique<LogQueue>(kQueueLines, to_stdout), colour, level);
    return nullptr;
  }
  auto to_file = [file](const LogLine& line) { file->write(line); };
  install_logger(std::make_unique<LogQueue>(kQueueLines, to_file), false, level);
  return std::make_unique<LogGuard>();
}

void log_event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  log_event_list(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

void log_event_list(spdlog::level::level_enum level, std::string_view target, std::string_view message,
                    std::span<const LogField> fields) {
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
  logger->log(level, spdlog::string_view_t(line));
}

void shutdown_logging() {
  if (auto* q = g_queue.load()) q->close(kFlushLimit);
}

void flush_logs() {
  if (auto* q = g_queue.load()) q->flush(kFlushLimit);
}

}  // namespace pelorix

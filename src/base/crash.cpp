/*
 * Turns an exception nobody caught into a text record with a stack trace, echoed on standard error
 * and appended to crash.log. install_panic_hook stores the path and registers on_terminate, which
 * describes the current exception, passes the text to write_crash_log, flushes the logs and hands
 * over to the earlier handler. g_mutex guards the path and keeps records of different threads from
 * mixing.
 */
#include "base/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "base/log.hpp"

namespace pelorix {
namespace {

std::mutex g_mutex;
std::filesystem::path g_crash_path;
std::terminate_handler g_previous = nullptr;

std::string stack_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function itself, so the listing starts at frame 1 and numbers it 0.
  for (int i = 1; i < n; ++i) {
    out += fmt::format("  {:2}: {}\n", i - 1, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto ep = std::current_exception()) what = "terminate: " + describe_exception(ep);
  write_crash_log(what);
  flush_logs();
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

std::string describe_exception(std::exception_ptr ep) {
  if (!ep) return "no exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A name that cannot be demangled is reported in its mangled form.
    std::string type = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return fmt::format("{}: {}", type, e.what());
  } catch (...) {
    return "unknown exception";
  }
}

void install_panic_hook(const std::filesystem::path& logs_dir) {
  {
    std::lock_guard lock(g_mutex);
    g_crash_path = logs_dir / "crash.log";
  }
  g_previous = std::set_terminate(on_terminate);
}

void write_crash_log(std::string_view description) noexcept {
  // An exception leaving this noexcept function would call terminate, and on_terminate would come
  // back here.
  try {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (ms < 0) ms = 0;
    std::string record = fmt::format("===== PANIC @ unix_ms {} =====\n{}\n{}\n", ms, description, stack_trace());
    std::string echo = "[Pelorix] " + record + "\n";
    std::lock_guard lock(g_mutex);
    (void)!::write(STDERR_FILENO, echo.data(), echo.size());
    // Until install_panic_hook has run the path is empty, and the record reaches standard error
    // only.
    if (g_crash_path.empty()) return;
    int fd = ::open(g_crash_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, record.data(), record.size());
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace pelorix

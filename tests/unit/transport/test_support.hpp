// Helpers for the transport tests: running a coroutine to its end, setting
// environment variables for one test, and a temporary directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "transport/local_transport.hpp"

namespace pelorix::test {

// A local transport whose shell is /bin/sh.
inline std::shared_ptr<LocalTransport> sh() { return std::make_shared<LocalTransport>(std::string("/bin/sh")); }

// Runs `task` on a fresh io_context until it finishes; rethrows its error.
template <class T>
T run_async(awaitable<T> task) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return fut.get();
}

// Sets (or unsets, with nullopt) an environment variable until the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorix-transport-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The error an expression throws, so a test can look at its kind and text.
template <class F>
std::optional<AppError> error_of(F&& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace pelorix::test

// Test helpers: a temporary directory removed at the end of the test, a
// log sink that records what the code under test logged, and the error a
// call fails with.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"

namespace pelorix::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorix-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces the default logger for the test's lifetime and keeps every line.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture() : sink_(std::make_shared<Sink>()), saved_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(saved_); }

  std::vector<Line> lines() const {
    std::lock_guard lk(sink_->lines_mu);
    return sink_->lines;
  }
  // Lines at `level` whose text contains `part`.
  std::size_t count(spdlog::level::level_enum level, const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.level == level && l.text.find(part) != std::string::npos;
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mu;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lk(lines_mu);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> saved_;
};

// "ok", or the code and text of the AppError `fn` throws.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
    return "ok";
  } catch (const AppError& e) {
    return std::string(e.code()) + ": " + e.display();
  }
}

}  // namespace pelorix::testing

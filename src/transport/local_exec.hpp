// One-shot commands on the server host: a child in its own process group,
// stdin from /dev/null, stdout and stderr collected up to their caps while
// the pipes are drained, the exit awaited through a pidfd.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "transport/transport.hpp"

namespace pelorix {

inline constexpr std::size_t kLocalStdoutCap = 4 * 1024 * 1024;
inline constexpr std::size_t kLocalStderrCap = 1024 * 1024;
// After the command exits, how long its output may still take to arrive;
// a background job holding the pipes open must not hold the result back.
inline constexpr std::chrono::seconds kLocalDrainGrace{2};

struct LocalExecSpec {
  std::string program;                    // run as: program -lc command
  std::string command;
  std::string start_dir;                  // used when it names a directory
  std::optional<std::string> force_lang;  // LANG for the child when set
  std::chrono::nanoseconds timeout{};
};

// Runs the command to its end. `Io` when it cannot be started or waited
// for; on timeout its whole process group is killed and `Timeout`
// "命令超时（{}s）" is thrown. When the command exits, its output is
// collected for at most the rest of the deadline or kLocalDrainGrace,
// whichever is shorter, and returned as a normal result.
awaitable<ExecOutput> local_exec(LocalExecSpec spec);

}  // namespace pelorix

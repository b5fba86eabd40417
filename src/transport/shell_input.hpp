// Input written into a shell (a terminal's keystrokes, a paste) has an end:
// a shell that takes none of it for kShellInputStall fails the write
// instead of holding its caller, and its bytes, for good. Both kinds of
// shell (a local pseudo-terminal, an SSH channel) count the wait the same
// way: from when the write began or the shell last took any input,
// whichever is later, so writes queued behind a stuck one end with it.
#pragma once

#include <chrono>

#include "base/error.hpp"

namespace pelorix {

inline constexpr std::chrono::milliseconds kShellInputStall{30'000};

// Timeout "终端 {n} 秒未接收输入，写入已中止（已送达的部分保留）" for a
// write that waited `limit` (in milliseconds when under a second).
AppError shell_input_stalled(std::chrono::milliseconds limit);

}  // namespace pelorix

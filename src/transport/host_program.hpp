// Programs run on the server host itself with a fixed argument list (no
// shell between): stdin from /dev/null, in a session of their own, so a
// program that would prompt (a password, a host key) finds no terminal and
// fails instead of hanging. Standard output and error land in memory files,
// not pipes: a program that daemonises leaves children holding them, so a
// pipe would never reach its end, and closing ours would kill those
// children with SIGPIPE on their next message. The exit alone is awaited.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace pelorix {

struct HostProgramOutcome {
  int start_errno = 0;             // not 0: the program did not start (ENOENT: it does not exist)
  std::string start_error;         // and why, as text
  std::optional<int> exit_status;  // none: it did not start, or a signal ended it
  std::string out, err;            // as written, up to a few MiB each

  bool succeeded() const { return start_errno == 0 && exit_status == 0; }
};

// Runs `program` (looked up in PATH) with `args` to its exit, with no time
// limit. Throws `Io` only when waiting for it fails.
awaitable<HostProgramOutcome> run_host_program(std::string program, std::vector<std::string> args);

}  // namespace pelorix

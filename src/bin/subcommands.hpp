// The things the executable can do: serve, print / regenerate the sync
// token, back the data directory up, or print the command table.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/cli.hpp"
#include "base/runtime.hpp"

namespace pelorix {

// A start-up step that failed, in words naming the step and the address or
// path it was about.
class StartupFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text that reports a failure to the user: an AppError's message, or an
// operating-system error's own text with its path, never a library's source
// location.
std::string failure_text(const std::exception& e);

// Runs the mode on the runtime and returns the process's exit status.
awaitable<int> bin_async_main(asio::io_context& io, RunMode mode);

// The boot sequence, serving and graceful stop. Throws on a start-up
// failure, after logging it when the log is open; the caller prints it.
awaitable<void> server_run(asio::io_context& io, ServeOptions options);

// `token` / `rotate-token`; returns the exit status.
awaitable<int> token_run(TokenRun run);

// `backup DEST`; returns the exit status.
awaitable<int> backup_run(BackupRun run);

// `command-table`: the table as JSON on stdout, one command a line; returns
// the exit status.
int command_table_run();

}  // namespace pelorix

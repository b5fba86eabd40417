// The three things the executable can do: serve, or print / regenerate the
// sync token.
#pragma once

#include <boost/asio/io_context.hpp>

#include "server/cli.hpp"
#include "server/runtime.hpp"

namespace pelorix {

// Runs the mode on the runtime and returns the process's exit status.
awaitable<int> bin_async_main(asio::io_context& io, RunMode mode);

// The boot sequence, serving and graceful stop. Throws on a start-up
// failure; the caller prints it.
awaitable<void> server_run(asio::io_context& io, ServeOptions options);

// `token` / `rotate-token`; returns the exit status.
awaitable<int> token_run(TokenRun run);

}  // namespace pelorix

// The local transport: the operations of Transport on the server host.
#include "transport/local_transport.hpp"

#include <thread>

#include "base/error.hpp"
#include "transport/local_env.hpp"
#include "transport/local_exec.hpp"
#include "transport/local_fs.hpp"

namespace pelorix {

// An unknown home leaves the start directory empty, which means the server's own working
// directory. The shell choice stays optional here and is resolved again at each open or exec.
LocalTransport::LocalTransport(std::optional<std::string> shell)
    : shell_(std::move(shell)), start_dir_(local_home_dir().value_or(std::string())) {}

// Clearing the flag together with the path ends the fallback to /, even when dir happens to equal
// the home.
void LocalTransport::set_start_dir(std::string dir) {
  std::lock_guard lk(start_dir_mu_);
  start_dir_ = std::move(dir);
  start_dir_is_home_ = false;
}

std::string LocalTransport::start_dir() const {
  std::lock_guard lk(start_dir_mu_);
  return start_dir_;
}

awaitable<std::shared_ptr<LocalPty>> LocalTransport::local_open_pty(std::uint16_t cols, std::uint16_t rows,
                                                                    std::vector<std::string> args) {
  PtySpawn spawn;
  spawn.program = local_choose_shell(shell_);
  spawn.args = std::move(args);
  // A start directory that does not exist is still tried: the home falls
  // back to / in the shell itself, any other refusal reaches the user as a
  // failed start.
  {
    // Path and flag are copied under one lock, so a concurrent set_start_dir cannot pair a new
    // directory with the home's fallback.
    std::lock_guard lk(start_dir_mu_);
    spawn.start_dir = start_dir_;
    spawn.home_fallback = start_dir_is_home_;
  }
  spawn.force_lang = local_locale_env();
  spawn.cols = cols;
  spawn.rows = rows;
  // The job owns the spec, since it runs on another thread, and LocalPty::start blocks until the
  // exec.
  auto job = [spec = std::move(spawn)] { return LocalPty::start(spec); };
  co_return co_await offload(std::move(job));
}

awaitable<std::shared_ptr<ShellHandle>> LocalTransport::open_shell(std::uint16_t cols, std::uint16_t rows) {
  // Keeps the transport alive while the inner coroutine, which uses its members, is suspended.
  auto self = shared_from_this();
  co_return co_await local_open_pty(cols, rows, {});
}

awaitable<std::shared_ptr<ShellHandle>> LocalTransport::open_stream(std::string command, std::uint16_t cols,
                                                                    std::uint16_t rows) {
  co_return co_await local_build_shell_command(*this, std::move(command), cols, rows);
}

awaitable<ExecOutput> LocalTransport::exec(std::string command, std::chrono::nanoseconds timeout) {
  auto self = shared_from_this();
  LocalExecSpec spec;
  spec.program = local_choose_shell(shell_);
  spec.command = std::move(command);
  spec.start_dir = start_dir();
  spec.force_lang = local_locale_env();
  spec.timeout = timeout;
  co_return co_await local_exec(std::move(spec));
}

awaitable<std::shared_ptr<RemoteFs>> LocalTransport::fs() { co_return std::make_shared<LocalFs>(); }

// With no link to measure, this times a trip through the blocking pool. The sleep makes the result
// at least 1 ms, and waiting for a free pool thread adds to it.
awaitable<std::chrono::nanoseconds> LocalTransport::probe() {
  auto start = std::chrono::steady_clock::now();
  try {
    co_await offload([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  } catch (const std::exception& e) {
    throw AppError(ErrorKind::Internal, e.what());
  }
  co_return std::chrono::steady_clock::now() - start;
}

awaitable<void> LocalTransport::disconnect() { co_return; }

awaitable<std::shared_ptr<LocalPty>> local_build_shell_command(LocalTransport& transport, std::string command,
                                                               std::uint16_t cols, std::uint16_t rows) {
  // Needs a transport owned by a shared_ptr; otherwise shared_from_this throws std::bad_weak_ptr.
  auto self = transport.shared_from_this();
  std::vector<std::string> args;  // built apart: GCC 12 rejects a braced list here
  args.emplace_back("-lc");
  // The command stays one argument, so the shell parses it whole: "ls | wc" gives {"-lc", "ls |
  // wc"}.
  args.push_back(std::move(command));
  co_return co_await transport.local_open_pty(cols, rows, std::move(args));
}

}  // namespace pelorix

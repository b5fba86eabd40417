/*
 * Runs each command as one script through the client and turns the raw result into text, an exit
 * code and a duration. exec wraps the command with the tracked directory, then stores the
 * directory the script reports back, so the next call starts there. The file systems made by fs
 * hold the same directory object and client, so both sides see one current directory.
 */
#include "transport/winrm/winrm_transport.hpp"

#include "base/error.hpp"
#include "transport/winrm/powershell.hpp"
#include "transport/winrm/winrm_fs.hpp"

namespace pelorix::winrm {

std::string TrackedDirectory::get() const {
  std::lock_guard lock(mu);
  return dir;
}

void TrackedDirectory::set(std::string d) {
  std::lock_guard lock(mu);
  dir = std::move(d);
}

std::string winrm_error_text(std::string_view stderr_bytes) {
  return clixml_to_text(transport_decode_output(stderr_bytes));
}

WinRmTransport::WinRmTransport(std::string host, std::shared_ptr<WinRmClient> client, std::string cwd)
    : host_(std::move(host)), client_(std::move(client)), cwd_(std::make_shared<TrackedDirectory>()) {
  cwd_->set(std::move(cwd));
}

awaitable<std::shared_ptr<ShellHandle>> WinRmTransport::open_shell(std::uint16_t, std::uint16_t) {
  throw AppError(ErrorKind::Unsupported, "WinRM 不支持交互式 PTY（非交互模式）");
  // The co_return makes this a coroutine, so the exception reaches the caller through the
  // awaitable and not at the plain call.
  co_return nullptr;
}

awaitable<ExecOutput> WinRmTransport::exec(std::string command, std::chrono::nanoseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  std::string script = winrm_wrap_command(cwd_->get(), command);
  std::optional<ScriptOutput> out;
  try {
    out = co_await client_->run_within(std::move(script), timeout);
  } catch (const WinRmCallError& e) {
    throw AppError(ErrorKind::WinRm, std::string("执行失败: ") + e.what());
  }
  // An empty result means the time bound ran out. The tracked directory then keeps its earlier
  // value.
  if (!out) throw AppError(ErrorKind::Timeout, "WinRM 命令超时（" + std::to_string(whole_seconds(timeout)) + "s）");
  auto [text, dir] = winrm_parse_cwd(transport_decode_output(out->stdout_bytes));
  // This happens for a non-zero exit too, since a failed command may still have moved. The lock
  // covers only the get and the set, not the wait between them, so of two overlapping commands the
  // last to finish decides the directory.
  if (dir) cwd_->set(std::move(*dir));
  ExecOutput result;
  result.stdout_text = std::move(text);
  result.stderr_text = winrm_error_text(out->stderr_bytes);
  result.exit_code = out->exit_code;
  result.duration_ms = whole_millis(std::chrono::steady_clock::now() - start);
  co_return result;
}

awaitable<std::shared_ptr<RemoteFs>> WinRmTransport::fs() {
  co_return std::make_shared<WinRmFs>(host_, client_, cwd_);
}

awaitable<std::chrono::nanoseconds> WinRmTransport::probe() {
  auto start = std::chrono::steady_clock::now();
  co_await exec("Write-Output ok", std::chrono::seconds(10));
  co_return std::chrono::steady_clock::now() - start;
}

awaitable<void> WinRmTransport::disconnect() { co_return; }

}  // namespace pelorix::winrm

// The transport: one live connection to a target (SSH, the server host
// itself, WinRM). Everything the system does on a target goes through this
// interface: interactive shells, one-shot commands, the file system and
// liveness. Implementations are shared (`std::shared_ptr<Transport>`); a
// caller keeps its reference for the whole of an operation, so a transport
// outlives every operation started on it even when a reconnect replaces it.
//
// Every implementation is safe for concurrent calls from many tasks and
// reports failures only by throwing `AppError`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "records/asset_kind.hpp"

namespace pelorix {

class RemoteFs;

// Result of `Transport::exec`: the same record for every kind. A non-zero
// exit status is a normal result, not an error.
struct ExecOutput {
  std::string stdout_text;           // standard output, lossily decoded to UTF-8
  std::string stderr_text;           // standard error, the same
  std::optional<int> exit_code;      // absent when the process ended without one (signal, no status sent)
  std::uint64_t duration_ms = 0;     // from the start of exec to the end of collection
  bool truncated = false;            // either stream hit its cap and later bytes were dropped
};

// One step of a shell's output side.
struct ShellEvent {
  enum class Kind : std::uint8_t {
    Output,  // `bytes` holds output (standard error merged into it)
    Exit,    // the shell has ended; nothing follows
  };
  Kind kind = Kind::Output;
  std::string bytes;
  std::optional<std::uint32_t> exit_code;  // Exit: the status when the shell reported one
  std::string error;                       // Exit: why reading stopped early, empty on a normal end
};

// An interactive shell with a terminal (the value `open_shell` returns).
//
// The read side has one consumer, the tab's output pump. It is pulled:
// nothing is read from the shell until `read` is awaited, so a consumer that
// stops asking closes the flow (a full terminal buffer for a local shell, a
// closed window for an SSH channel) and the shell waits. The write side
// (`write`, `resize`, `kill`) may be used from any task at any time.
class ShellHandle {
 public:
  virtual ~ShellHandle() = default;

  // The next output chunk, or Exit once the shell has ended (and Exit again
  // on every later call). Supports cancellation (as when base/race.hpp
  // races it with a close signal): a cancelled read throws
  // `operation_aborted` and loses no output; the next read returns it.
  // Never throws AppError.
  virtual awaitable<ShellEvent> read() = 0;

  // Writes all of `bytes` into the shell's input. `Io` (local) or `Ssh`
  // when the shell cannot take them; Timeout once it has taken none of its
  // input for the input limit (shell_input.hpp).
  virtual awaitable<void> write(std::string bytes) = 0;

  // Sets the terminal size, pixel sizes 0.
  virtual awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;

  // Ends the shell now (local: kills the process; SSH: closes the channel)
  // and fails the writes still waiting. Safe to call at any time, also
  // after the shell has ended.
  virtual void kill() noexcept = 0;

  // True while a write is under way: the shell has not taken all of its
  // bytes yet. A shell that never reads its input keeps this true.
  virtual bool input_waiting() const noexcept = 0;

  // Local or Ssh: which form of shell this is.
  virtual AssetKind kind() const noexcept = 0;

  // Whether the shell itself, not a program it started, holds the
  // terminal's foreground; none where that cannot be told.
  virtual std::optional<bool> shell_in_foreground() const noexcept { return std::nullopt; }
  // The shell's working directory; none where that cannot be told.
  virtual std::optional<std::string> working_directory() const { return std::nullopt; }
  // The shell reads its input as UTF-8: its locale says so.
  virtual bool reads_utf8() const noexcept { return false; }
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  virtual ~Transport() = default;

  // A new interactive shell on a terminal of cols x rows.
  virtual awaitable<std::shared_ptr<ShellHandle>> open_shell(std::uint16_t cols, std::uint16_t rows) = 0;

  // A long-lived command (a container's shell or followed log) on a
  // terminal of cols x rows, read and written like a shell; the stream ends
  // when the command does. Unsupported "{kind} 会话不支持长驻命令通道（...）"
  // for a kind that cannot carry one (only SSH and local sessions can).
  virtual awaitable<std::shared_ptr<ShellHandle>> open_stream(std::string command, std::uint16_t cols,
                                                              std::uint16_t rows);

  // Runs `command` to its end. `Timeout` "命令超时（{}s）..." when it does not
  // finish within `timeout`; errors only for failing to start or reach it.
  virtual awaitable<ExecOutput> exec(std::string command, std::chrono::nanoseconds timeout) = 0;

  // The target's file system (shared).
  virtual awaitable<std::shared_ptr<RemoteFs>> fs() = 0;

  // One cheap round trip; answers the time it took.
  virtual awaitable<std::chrono::nanoseconds> probe() = 0;

  // Ends the connection (nothing for kinds that have none). Always succeeds.
  virtual awaitable<void> disconnect() = 0;

  // Ssh, Local or Winrm: the link, not the asset (a Docker host's is Ssh).
  virtual AssetKind kind() const noexcept = 0;

  // The directory the transport tracks; only WinRM tracks one.
  virtual std::optional<std::string> cwd() const { return std::nullopt; }
  virtual void set_cwd(std::string dir) {}

  // False once the link is known to be lost (asked when a shell ends).
  virtual bool is_alive() const { return true; }
};

// `t` as the concrete transport T, or null when it is of another kind. The
// result shares ownership, so it keeps the transport alive on its own.
template <class T>
std::shared_ptr<T> transport_as(const std::shared_ptr<Transport>& t) {
  return std::dynamic_pointer_cast<T>(t);
}

// The whole seconds of a timeout, as command-timeout messages show them.
inline std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Whole milliseconds of an elapsed time (never negative).
inline std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace pelorix

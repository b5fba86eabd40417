// Child start-up shared by local shells and local commands.
#include "transport/child_spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.hpp"
#include "transport/pidfd.hpp"

extern char** environ;

namespace pelorix {
namespace {

enum Step : int { kStepStdio = 1, kStepChdir = 2, kStepExec = 3 };

// Sent as raw bytes, which works because both ends of the pipe are the same program image. It is
// far below PIPE_BUF, so the write is not split.
struct StatusMsg {
  int step;
  int err;
};

// Looks a bare program name up in PATH, as the shell would.
std::string resolve_program(const std::string& program) {
  // A name with a slash is a path already and goes to execve unchanged.
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the working directory: "/a::/b" tries /a, then ".", then /b.
    std::string candidate = (std::filesystem::path(dir.empty() ? "." : dir) / program).string();
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // With no match the bare name is kept. execve does no PATH search, so the failure normally comes
  // back through the status pipe.
  return program;
}

// An entry without '=' counts as all name, because substr accepts npos as a length.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Async-signal-safe: for the child between fork and exec.
void write_in_child(int fd, std::string_view text) noexcept {
  // A pipe may take only part of the text, so the loop goes on with the remainder. Any error but
  // EINTR drops the rest silently, and the start continues.
  while (!text.empty()) {
    ssize_t r = write(fd, text.data(), text.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(r));
  }
}

void write_status(int fd, int step, int err) noexcept {
  StatusMsg msg{step, err};
  ssize_t r;
  do r = write(fd, &msg, sizeof msg);
  while (r < 0 && errno == EINTR);
}

}  // namespace

int fd_above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Yields the lowest free number from 3 up. The old descriptor is closed only once the copy
  // exists, so callers must use the returned number from then on.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw AppError(ErrorKind::Io, std::strerror(errno));
  close(fd);
  return moved;
}

PreparedChild::PreparedChild(ChildSpec spec) : spec_(std::move(spec)) {
  resolved_ = resolve_program(spec_.program);

  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // Names are compared, not whole entries: a set "TERM=xterm" removes an inherited "TERM=dumb".
    for (const auto& set : spec_.env_set) replaced = replaced || env_name(set) == env_name(entry);
    if (!replaced) env_.emplace_back(entry);
  }
  for (const auto& set : spec_.env_set) env_.push_back(set);

  // The raw arrays point into strings owned by `spec_` and `env_`. Those must not change after
  // this, and `env_` has to be complete first, as its growth could move the strings.
  argv_.push_back(spec_.program.data());
  for (auto& a : spec_.args) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);

  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < (1u << 20))
    max_fd_ = static_cast<int>(lim.rlim_cur);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw AppError(ErrorKind::Io, std::strerror(errno));
  status_rd_ = fds[0];
  // Only the write end needs moving: the child still uses it after dup2 has overwritten 0 to 2,
  // while the read end serves the parent alone.
  status_wr_ = fd_above_stdio(fds[1]);
}

PreparedChild::~PreparedChild() {
  if (status_rd_ >= 0) close(status_rd_);
  if (status_wr_ >= 0) close(status_wr_);
}

void PreparedChild::run_in_child() noexcept {
  // Dispositions first, then the mask: a signal pending in the mask must
  // not reach a handler the parent installed.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // exec resets caught signals itself but leaves ignored ones ignored, and it keeps the mask, so
  // both are reset by hand. KILL and STOP cannot be changed.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // setsid already makes the child the leader of a new process group, so setpgid is needed only
  // without it.
  if (spec_.new_session) setsid();
  else if (spec_.own_process_group) setpgid(0, 0);

  const int wires[3] = {spec_.stdin_fd, spec_.stdout_fd, spec_.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    // A negative entry leaves the inherited stream in place. Sources should lie above 2: if
    // stdout_fd were 0, wiring stdin first would already have replaced it.
    if (wires[target] >= 0 && dup2(wires[target], target) < 0) {
      write_status(status_wr_, kStepStdio, errno);
      // _exit skips exit handlers and stdio flushing, which belong to the parent's copied state.
      _exit(127);
    }
  }

  if (!spec_.start_dir.empty() && chdir(spec_.start_dir.c_str()) != 0) {
    // Saved before the second chdir can overwrite it, so both the notice and a failure report give
    // the reason for `start_dir`.
    const int err = errno;
    if (spec_.start_dir_fallback.empty() || chdir(spec_.start_dir_fallback.c_str()) != 0) {
      write_status(status_wr_, kStepChdir, err);
      _exit(127);
    }
    // strerrordesc_np reads a static table: no locale, no allocation.
    const char* why = strerrordesc_np(err);
    write_in_child(STDOUT_FILENO, spec_.fallback_notice.first);
    write_in_child(STDOUT_FILENO, why ? std::string_view(why) : std::string_view("?"));
    write_in_child(STDOUT_FILENO, spec_.fallback_notice.second);
  }

  // Every inherited descriptor but stdio and the status pipe goes; the
  // status pipe closes itself on exec.
  int keep = status_wr_;
  // With `keep` at 7 this closes 3 to 6 and then 8 upwards; at 3 the lower range is empty and
  // skipped. If either call fails, as on a kernel without close_range, the loop closes descriptors
  // one by one.
  if ((keep > 3 && close_range(3, keep - 1, 0) != 0) || close_range(keep + 1, ~0U, 0) != 0) {
    for (int fd = 3; fd < max_fd_; ++fd)
      if (fd != keep) close(fd);
  }

  execve(resolved_.c_str(), argv_.data(), envp_.data());
  write_status(status_wr_, kStepExec, errno);
  _exit(127);
}

std::string PreparedChild::wait_started() {
  // While the parent holds a write end, the read below would never see end of file and a
  // successful exec would hang here.
  close(status_wr_);
  status_wr_ = -1;
  StatusMsg msg{};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t r = read(status_rd_, reinterpret_cast<char*>(&msg) + got, sizeof msg - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got < sizeof msg) return {};  // the pipe closed on a successful exec
  start_errno_ = msg.err;
  switch (msg.step) {
    case kStepChdir:
      return fmt::format("chdir {}: {}", spec_.start_dir, std::strerror(msg.err));
    case kStepExec:
      return fmt::format("exec {}: {}", spec_.program, std::strerror(msg.err));
    default:
      return std::strerror(msg.err);
  }
}

void reap_child(pid_t pid) noexcept {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

StartedChild start_child(ChildSpec spec) {
  PreparedChild child(std::move(spec));
  pid_t pid = fork();
  // A failed fork is reported in the result, not thrown.
  if (pid < 0) {
    int e = errno;
    return StartedChild{-1, -1, e, std::strerror(e)};
  }
  // The child never returns from this call, so everything below runs in the parent only.
  if (pid == 0) child.run_in_child();
  if (child.spec().own_process_group) setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  std::string why = child.wait_started();
  if (!why.empty()) {
    // The failed child is on its way to _exit, so this wait is short and leaves no zombie.
    reap_child(pid);
    return StartedChild{-1, -1, child.start_errno(), why};
  }
  // The child has not been waited for yet, so its pid still refers to it even if it has already
  // exited.
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Without a pidfd the caller could not await the exit, so the running child is killed and
    // reaped. errno is saved before those calls can change it.
    int e = errno;
    ::kill(pid, SIGKILL);
    reap_child(pid);
    return StartedChild{-1, -1, e, std::strerror(e)};
  }
  return StartedChild{pid, pidfd, 0, {}};
}

std::optional<int> reap_exit_status(int pidfd) {
  siginfo_t info{};
  int r;
  // Blocks until the child exits. The wait consumes the exit state, so call it once per child; the
  // pidfd itself stays open.
  do r = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  while (r < 0 && errno == EINTR);
  if (r != 0) throw AppError(ErrorKind::Io, std::strerror(errno));
  if (info.si_code == CLD_EXITED) return info.si_status;
  return std::nullopt;
}

}  // namespace pelorix

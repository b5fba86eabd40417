// Starting a child process from a multi-threaded server. Everything the
// child needs (argv, environment, start directory, descriptors) is built
// before fork, so that between fork and exec the child makes only
// async-signal-safe calls. A close-on-exec status pipe tells the parent
// whether the exec happened or which step failed and why.
#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace pelorix {

struct ChildSpec {
  std::string program;                  // a bare name is looked up in PATH before fork
  std::vector<std::string> args;        // argv[1..]; argv[0] is the program
  std::vector<std::string> env_set;     // "NAME=value" entries added to (or replacing in) the inherited environment
  std::string start_dir;                // empty: the server's own working directory
  // Entered when start_dir cannot be; the child then writes the notice's
  // two parts, with the reason between them, to its standard output.
  std::string start_dir_fallback;
  std::pair<std::string, std::string> fallback_notice;
  bool own_process_group = false;       // setpgid(0, 0) in the child
  bool new_session = false;             // setsid() in the child: no controlling terminal
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // dup'ed onto 0/1/2 when >= 0
};

// A child ready to start: its ChildSpec turned into the raw arrays the child uses.
class PreparedChild {
 public:
  // Throws `Io` when the status pipe cannot be made.
  explicit PreparedChild(ChildSpec spec);
  ~PreparedChild();
  PreparedChild(const PreparedChild&) = delete;
  PreparedChild& operator=(const PreparedChild&) = delete;

  // Called in the child right after fork; never returns. Resets signal
  // dispositions and the mask, wires stdio, enters the start directory,
  // closes every other inherited descriptor and execs. A failure is written
  // to the status pipe and the child exits with 127.
  [[noreturn]] void run_in_child() noexcept;

  // Called in the parent after fork: closes the pipe's write end and waits
  // for the exec. Empty on success, else why the child could not start
  // ("chdir /x: No such file or directory").
  std::string wait_started();
  // After a failed wait_started: the errno of the step that failed.
  int start_errno() const { return start_errno_; }

  const ChildSpec& spec() const { return spec_; }

 private:
  ChildSpec spec_;
  std::string resolved_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  int status_rd_ = -1, status_wr_ = -1;
  int max_fd_ = 1024;
  int start_errno_ = 0;
};

// `fd` moved to a descriptor number above 2 (close-on-exec), so wiring a
// child's stdio cannot clobber it. Returns the possibly new descriptor.
int fd_above_stdio(int fd);

// Waits for a child that has exited (or is about to) and reaps it.
void reap_child(pid_t pid) noexcept;

// A child started by start_child: its pid and a pidfd to await its exit
// with, or why it could not start (then nothing is left running).
struct StartedChild {
  pid_t pid = -1;
  int pidfd = -1;
  int start_errno = 0;  // ENOENT: the program does not exist
  std::string start_error;
};

// Forks and execs `spec` and waits for the exec; blocking, so it runs on
// the blocking pool. The descriptors named in `spec` stay the caller's.
// Throws `Io` only when the status pipe cannot be made.
StartedChild start_child(ChildSpec spec);

// Reaps an exited child through its pidfd: its exit status, or none when a
// signal ended it. Throws `Io` when waiting fails.
std::optional<int> reap_exit_status(int pidfd);

}  // namespace pelorix

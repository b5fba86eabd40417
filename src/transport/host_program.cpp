/*
 * Runs one program to its exit and returns its status together with the output it left in two
 * memory files. The blocking work sits in two offloaded steps, starting the child and later
 * reaping it and reading the files; between them the coroutine waits on the child's pidfd. The
 * files belong to the coroutine frame, so they stay open across both steps.
 */
#include "transport/host_program.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "transport/child_spawn.hpp"
#include "transport/local_exec.hpp"

namespace pelorix {
namespace {

// The child's descriptors, owned here until the exit has been read.
struct ChildFiles {
  // -1 marks a descriptor not opened yet, so after a failure halfway the destructor closes just
  // those that exist.
  int in = -1, out = -1, err = -1;
  ChildFiles() = default;
  // A copy would close the same descriptors a second time.
  ChildFiles(const ChildFiles&) = delete;
  ~ChildFiles() {
    for (int fd : {in, out, err})
      if (fd >= 0) close(fd);
  }
};

// Opens /dev/null and the two memory files; the errno of the first
// failure, or 0.
int open_child_files(ChildFiles& files) {
  files.in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (files.in < 0) return errno;
  files.out = memfd_create("pelorix-stdout", MFD_CLOEXEC);
  if (files.out < 0) return errno;
  files.err = memfd_create("pelorix-stderr", MFD_CLOEXEC);
  if (files.err < 0) return errno;
  files.in = fd_above_stdio(files.in);
  files.out = fd_above_stdio(files.out);
  files.err = fd_above_stdio(files.err);
  return 0;
}

std::string read_from_start(int fd, std::size_t cap) {
  std::string text;
  char buf[8192];
  while (text.size() < cap) {
    // The child's writes moved the file offset it shares with this descriptor, so reads name their
    // position. pread also leaves that offset alone for children still writing. With a cap of
    // 10000, a full first read of 8192 is followed by one for 1808 at most.
    ssize_t n = pread(fd, buf, std::min(sizeof buf, cap - text.size()), static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

awaitable<HostProgramOutcome> run_host_program(std::string program, std::vector<std::string> args) {
  ChildFiles files;
  HostProgramOutcome outcome;
  StartedChild started = co_await offload([&] {
    // A failed open takes the same way out as a failed start: a negative pid with the errno and
    // its text.
    if (int e = open_child_files(files); e != 0) return StartedChild{-1, -1, e, std::strerror(e)};
    ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.new_session = true;
    spec.stdin_fd = files.in;
    spec.stdout_fd = files.out;
    spec.stderr_fd = files.err;
    return start_child(std::move(spec));
  });
  if (started.pid < 0) {
    outcome.start_errno = started.start_errno;
    outcome.start_error = std::move(started.start_error);
    co_return outcome;
  }

  asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, started.pidfd);
  boost::system::error_code ec;
  // A pidfd becomes readable when its process ends, so no thread is blocked during the run.
  co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  // Even when waiting failed the child is reaped (blocking until it ends),
  // so no zombie is left behind.
  co_await offload([&] {
    outcome.exit_status = reap_exit_status(pidfd.native_handle());
    outcome.out = read_from_start(files.out, kLocalStdoutCap);
    outcome.err = read_from_start(files.err, kLocalStderrCap);
  });
  if (ec) throw AppError(ErrorKind::Io, ec.message());
  co_return outcome;
}

}  // namespace pelorix

#include "transport/ssh/socket_splice.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>

namespace pelorix::ssh {
namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

std::string socket_error(int err) { return std::system_category().message(err); }

}  // namespace

SocketSplice::~SocketSplice() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SocketSplice::flush(std::string& error) {
  std::size_t went = 0;
  while (written_ < pending_.size()) {
    // MSG_NOSIGNAL: a client that went away is an error here, not SIGPIPE.
    ssize_t n = ::send(fd_, pending_.data() + written_, pending_.size() - written_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (!would_block(errno)) error = socket_error(errno);
      break;
    }
    written_ += static_cast<std::size_t>(n);
    went += static_cast<std::size_t>(n);
  }
  if (written_ == pending_.size()) {
    pending_.clear();
    written_ = 0;
  }
  return went;
}

SocketSplice::Read SocketSplice::read(std::string& out, std::size_t max, std::string& error) {
  // Read into a buffer of the thread's, then copy what came: sizing `out`
  // for the most a read may bring would zero it whole, 256 KiB for a line.
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t buffer_size = 0;
  if (buffer_size < max) {
    buffer = std::make_unique_for_overwrite<char[]>(max);
    buffer_size = max;
  }
  ssize_t n = ::recv(fd_, buffer.get(), max, MSG_DONTWAIT);
  if (n > 0) {
    out.assign(buffer.get(), static_cast<std::size_t>(n));
    return Read::Bytes;
  }
  out.clear();
  if (n == 0) return Read::End;
  if (would_block(errno)) return Read::Nothing;
  error = socket_error(errno);
  return Read::Failed;
}

void SocketSplice::shut_send() noexcept {
  if (shut_) return;
  shut_ = true;
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace pelorix::ssh

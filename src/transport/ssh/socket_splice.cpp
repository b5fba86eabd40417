#include "transport/ssh/socket_splice.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelorix::ssh {
namespace {

constexpr std::size_t kCompactAt = 64u << 10;
// Reads of unread input discarded at the end (16 KiB each).
constexpr int kDiscardRounds = 64;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

std::string socket_error(int err) { return fmt::format("转发的连接出错: {}", std::system_category().message(err)); }

}  // namespace

SocketSplice::~SocketSplice() {
  if (fd_ < 0) return;
  // Input nobody will read goes first: closing with it unread would reset
  // the connection and drop what the client has not taken yet of ours.
  char sink[16u << 10];
  for (int round = 0; round < kDiscardRounds && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++round) {
  }
  ::close(fd_);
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
  } else if (written_ >= kCompactAt && written_ >= pending_.size() / 2) {
    // A client that never quite catches up would otherwise keep everything
    // it was ever sent: the written front goes once it is the larger part.
    pending_.erase(0, written_);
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

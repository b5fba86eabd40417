// SocketSplice: the TCP socket of a forwarded connection, read and written
// by the SSH connection's thread itself. The channel's data goes from the
// library's callback to the socket without a hand-off to another thread,
// and the socket's bytes go into the channel the same way: a bulk stream
// then wakes one thread per batch instead of two per piece.
//
// Connection thread only.
#pragma once

#include <cstddef>
#include <string>

namespace pelorix::ssh {

class SocketSplice {
 public:
  // Owns `fd` (a connected, non-blocking TCP socket) and closes it at the end.
  explicit SocketSplice(int fd) noexcept : fd_(fd) {}
  ~SocketSplice();
  SocketSplice(const SocketSplice&) = delete;
  SocketSplice& operator=(const SocketSplice&) = delete;

  int fd() const noexcept { return fd_; }

  // Bytes for the socket, written at the next flush.
  void queue(const char* data, std::size_t n) { pending_.append(data, n); }
  // Bytes queued and not written yet.
  std::size_t queued() const noexcept { return pending_.size() - written_; }
  // Writes what is queued until the socket would block; returns how much
  // went. On a socket error sets `error` and returns what went before it.
  std::size_t flush(std::string& error);

  // What a read found.
  enum class Read : unsigned char { Bytes, Nothing, End, Failed };
  // Reads up to `max` bytes into `out` (replacing what it held); Failed
  // sets `error`.
  Read read(std::string& out, std::size_t max, std::string& error);

  // Sends our FIN; once only.
  void shut_send() noexcept;
  bool send_shut() const noexcept { return shut_; }

 private:
  int fd_;
  std::string pending_;
  std::size_t written_ = 0;  // of pending_
  bool shut_ = false;
};

}  // namespace pelorix::ssh

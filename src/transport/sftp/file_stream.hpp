// Pipelined access to one open remote file. The reader keeps several READ
// requests in flight ahead of the caller; the writer gathers small writes
// into full-size WRITE requests and keeps several unacknowledged, so a
// transfer is bounded by bandwidth rather than by round trips. Both own
// their handle and close it when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transport/sftp/client.hpp"

namespace pelorix::sftp {

class FileReader {
 public:
  // Reads `h` from offset 0. `size_hint` is the expected length: read-ahead
  // stops there until data beyond it shows up, so a small file costs few
  // requests.
  FileReader(std::shared_ptr<SftpClient> session, Handle h, std::uint64_t size_hint);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Places up to `buf.size()` bytes from the current position at the start
  // of `buf`; 0 at the end of the file. Reads on to the real end, also past
  // `size_hint`. Throws SftpError.
  awaitable<std::size_t> read(std::span<char> buf);

 private:
  struct Segment {
    std::uint64_t offset;
    std::uint32_t length;
    PendingReply reply;
  };
  void fill();

  std::shared_ptr<SftpClient> session_;
  Handle handle_;
  std::uint64_t known_end_;
  std::uint64_t next_offset_ = 0;
  std::uint32_t chunk_;
  std::size_t window_;
  std::deque<Segment> inflight_;
  std::string ready_;
  std::size_t ready_pos_ = 0;
  bool eof_ = false;
};

// How many WRITE requests a writer keeps unacknowledged, from `least` up to
// `most`. Once per round (as many replies as the window holds) the round's
// quickest reply is set against the quickest of all earlier rounds, which
// tells how many requests wait at the server beyond what the latency needs:
// under half a request adds one, over two takes one away, and a round
// quicker than all before it (a server still warming up) only lowers that
// base. A long link so gets up to `most` in flight, while a server that is
// the bottleneck holds little unread data: an OpenSSH sshd that buffers a
// full channel window for its sftp process grows that buffer into fresh
// memory step by step the first time, which cost it a second of CPU on a
// connection's first 256 MiB upload.
class WriteWindow {
 public:
  using Clock = std::chrono::steady_clock;
  WriteWindow(std::size_t least, std::size_t most);
  std::size_t size() const noexcept { return size_; }
  // One reply, `round_trip` after its request was sent.
  void acked(Clock::duration round_trip);

 private:
  std::size_t least_, most_, size_;
  Clock::duration base_ = Clock::duration::max();
  Clock::duration round_quickest_ = Clock::duration::max();
  std::size_t round_acks_ = 0;
};

class FileWriter {
 public:
  // Writes `h` from `offset` on.
  FileWriter(std::shared_ptr<SftpClient> session, Handle h, std::uint64_t offset);
  // Closes the handle unless `close` was awaited.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Takes all of `data`. May return before the server has acknowledged it;
  // a refused earlier write is thrown here or from `flush`, and once one
  // write failed every later call throws that failure. Throws SftpError.
  awaitable<void> write(std::string_view data);
  // Sends what is gathered and waits for every acknowledgement.
  awaitable<void> flush();
  // fsync@openssh.com when the server offers it; its failure is ignored.
  awaitable<void> sync_if_offered();
  // Closes the handle and reports the server's answer.
  awaitable<void> close();

 private:
  struct Sent {
    PendingReply reply;
    WriteWindow::Clock::time_point at;
  };
  void send(std::string_view piece);
  awaitable<void> await_oldest();

  std::shared_ptr<SftpClient> session_;
  Handle handle_;
  std::uint64_t offset_;
  std::uint32_t chunk_;
  WriteWindow window_;
  std::string gathered_;
  std::deque<Sent> inflight_;
  std::exception_ptr failure_;
  bool closed_ = false;
};

}  // namespace pelorix::sftp

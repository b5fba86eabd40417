// Pipelined access to one open remote file. The reader keeps several READ
// requests in flight ahead of the caller; the writer gathers small writes
// into full-size WRITE requests and keeps several unacknowledged, so a
// transfer is bounded by bandwidth rather than by round trips. Both own
// their handle and close it when dropped.
#pragma once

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
  void send(std::string_view piece);
  awaitable<void> await_oldest();

  std::shared_ptr<SftpClient> session_;
  Handle handle_;
  std::uint64_t offset_;
  std::uint32_t chunk_;
  std::size_t window_;
  std::string gathered_;
  std::deque<PendingReply> inflight_;
  std::exception_ptr failure_;
  bool closed_ = false;
};

}  // namespace pelorix::sftp

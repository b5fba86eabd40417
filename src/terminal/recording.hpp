// TabRecording: a tab's raw shell output written to a file on the server
// host while the recording runs (no header, no timing, no framing; the
// bytes as the shell sent them). The output pump hands each chunk over
// without waiting: the writes run in order on a strand of the blocking
// pool, because no I/O thread touches the server's disk. Stopping waits
// for the chunks already handed over, so its count matches the file; a
// recording that ends otherwise (replaced, or its tab closed) completes
// its store row itself once its file is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.hpp"

namespace pelorix::terminal {

class TerminalTab;

class TabRecording : public std::enable_shared_from_this<TabRecording> {
  struct Key {};

 public:
  // Chunks handed over and not yet written past this many bytes are
  // dropped (and not counted): a disk that stalls must not grow the
  // server without bound.
  static constexpr std::uint64_t kQueuedMax = 32ull << 20;

  // Blocking: run it on the blocking pool. Opens `path` for appending,
  // creating it 0600 (terminal output holds secrets); an existing file
  // keeps its content. `row_id` names the recording's store row. A FIFO
  // without a reader fails instead of waiting. Io "IO 错误: {}" with the
  // system's message (a path holding a NUL byte cannot be opened either).
  //
  // `complete_row`, when given, stores the bytes written in the row: it runs
  // once, on the blocking pool, after the file of a recording that nobody
  // waits for has closed (close_later). `finish` leaves the row to its
  // caller, which waits for it.
  using RowCompletion = std::function<void(std::uint64_t bytes)>;
  static std::shared_ptr<TabRecording> open(const std::string& path, std::string row_id,
                                            RowCompletion complete_row = {});
  TabRecording(Key, int fd, std::string row_id, RowCompletion complete_row);
  ~TabRecording();
  TabRecording(const TabRecording&) = delete;
  TabRecording& operator=(const TabRecording&) = delete;

  const std::string row_id;

  // Queues one chunk for writing; never blocks, never throws. A chunk that
  // cannot be written in full is not counted; the recording goes on.
  void append(std::string bytes);

  // Closes the file once the chunks queued so far are written, then
  // completes the row, without waiting for either (a replaced recording, a
  // closed tab).
  void close_later();

  // Writes out the chunks queued so far, closes the file and answers the
  // bytes written. Nothing may be appended afterwards.
  awaitable<std::uint64_t> finish();

 private:
  void write_chunk(const std::string& bytes);
  void close_file();

  asio::strand<asio::thread_pool::executor_type> strand_;
  int fd_;                           // touched only on strand_
  RowCompletion complete_row_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> queued_{0};
};

// Installs `rec` as the tab's recording; a recording it replaces is closed
// without being waited for.
void terminal_record_install(TerminalTab& tab, std::shared_ptr<TabRecording> rec);

// Takes the tab's recording out, leaving none; null when none ran.
std::shared_ptr<TabRecording> terminal_record_take(TerminalTab& tab);

// Ends the tab's recording, if one runs, without waiting (the tab closes):
// its file is closed and its row completed once the queued chunks are out.
void terminal_record_end(TerminalTab& tab);

// Hands one chunk of shell output to the tab's recording, if one runs.
// Called under the tab's output lock (taken before the recording's).
void terminal_record_output_locked(TerminalTab& tab, const std::string& bytes);

}  // namespace pelorix::terminal

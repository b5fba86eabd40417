// Tab recordings; see recording.hpp.
#include "terminal/recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::terminal {

std::shared_ptr<TabRecording> TabRecording::open(const std::string& path, std::string row_id,
                                                 RowCompletion complete_row) {
  // The system would read the path only up to a NUL and open another file.
  if (path.find('\0') != std::string::npos) throw AppError(ErrorKind::Io, "路径含有空字符");
  // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out of
  // programs the server executes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) throw AppError(ErrorKind::Io, std::strerror(errno));
  return std::make_shared<TabRecording>(Key{}, fd, std::move(row_id), std::move(complete_row));
}

TabRecording::TabRecording(Key, int fd, std::string row_id_, RowCompletion complete_row)
    : row_id(std::move(row_id_)),
      strand_(asio::make_strand(blocking_pool().get_executor())),
      fd_(fd),
      complete_row_(std::move(complete_row)) {}

// Queued jobs hold a shared_ptr to the recording, so this runs only once none is left and cannot
// race a write.
TabRecording::~TabRecording() { close_file(); }

void TabRecording::append(std::string bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return;
  // The chunk is reserved before the check, so concurrent callers cannot both take the last room.
  // With 33554000 bytes queued, 432 more reach the limit exactly and are kept; 433 are dropped and
  // their reservation undone.
  if (queued_.fetch_add(n) + n > kQueuedMax) {
    queued_.fetch_sub(n);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)] {
    self->write_chunk(bytes);
    self->queued_.fetch_sub(bytes.size());
  });
}

void TabRecording::write_chunk(const std::string& bytes) {
  // A chunk queued behind the close is discarded; the calling job still releases its bytes from
  // queued_.
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a short chunk stays uncounted; the next one is tried
    done += static_cast<std::size_t>(n);
  }
  written_.fetch_add(done);
}

void TabRecording::close_file() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close harmless: the destructor calls this again after finish or close_later,
  // when the number may belong to another file.
  fd_ = -1;
}

void TabRecording::close_later() {
  asio::post(strand_, [self = shared_from_this()] {
    // Closing comes first, in the same job, so the count passed on is final.
    self->close_file();
    if (self->complete_row_) self->complete_row_(self->written_.load());
  });
}

awaitable<std::uint64_t> TabRecording::finish() {
  asio::post(strand_, [self = shared_from_this()] { self->close_file(); });
  // Runs after every job posted before it.
  co_await asio::post(strand_, asio::use_awaitable);
  co_return written_.load();
}

void terminal_record_install(TerminalTab& tab, std::shared_ptr<TabRecording> rec) {
  auto old = tab.recording.write([&](std::shared_ptr<TabRecording>& r) { return std::exchange(r, std::move(rec)); });
  // The swap is already done, so chunks appended to the old recording are queued ahead of its
  // close.
  if (old) old->close_later();
}

std::shared_ptr<TabRecording> terminal_record_take(TerminalTab& tab) {
  return tab.recording.write([](std::shared_ptr<TabRecording>& r) { return std::exchange(r, nullptr); });
}

void terminal_record_end(TerminalTab& tab) {
  if (auto rec = terminal_record_take(tab)) rec->close_later();
}

void terminal_record_output_locked(TerminalTab& tab, const std::string& bytes) {
  assert(tab.output_mu.held());
  tab.recording.read([&](const std::shared_ptr<TabRecording>& r) {
    // Appending inside the read keeps a concurrent take from queueing the close between the check
    // and this chunk.
    if (r) r->append(bytes);
  });
}

}  // namespace pelorix::terminal

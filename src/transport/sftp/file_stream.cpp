// Read-ahead and write-behind over one SFTP handle.
#include "transport/sftp/file_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pelorix::sftp {
namespace {

// Bytes kept in flight per stream: enough to cover the round trip of a
// slow link, small enough that many parallel transfers stay bounded.
constexpr std::size_t kInflightBytes = 4u << 20;

// Where a writer's window starts, and all it keeps while the server is
// the bottleneck: enough to keep a server on the same host busy.
constexpr std::size_t kLeastWriteBytes = 3u << 19;

std::size_t window_for(std::uint32_t chunk, std::size_t bytes = kInflightBytes) {
  return std::clamp<std::size_t>(bytes / chunk, 2, 64);
}

// Requests waiting at the server beyond which a round takes one away.
constexpr std::int64_t kQueuedMany = 2;

}  // namespace

FileReader::FileReader(std::shared_ptr<SftpClient> session, Handle h, std::uint64_t size_hint)
    : session_(std::move(session)),
      handle_(std::move(h)),
      known_end_(size_hint),
      chunk_(session_->read_chunk()),
      window_(window_for(chunk_)) {}

FileReader::~FileReader() { session_->close_detached(handle_); }

// Requests are issued from next_offset_ while the window has room, up to one
// request that starts at the expected end (the one that finds EOF).
void FileReader::fill() {
  while (!eof_ && inflight_.size() < window_ && next_offset_ <= known_end_) {
    inflight_.push_back({next_offset_, chunk_, session_->start_read(handle_, next_offset_, chunk_)});
    next_offset_ += chunk_;
  }
}

awaitable<std::size_t> FileReader::read(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  while (ready_pos_ == ready_.size()) {
    if (eof_) co_return 0;
    fill();
    Segment seg = std::move(inflight_.front());
    inflight_.pop_front();
    auto data = SftpClient::expect_data(co_await seg.reply.get());
    if (!data || data->empty()) {
      eof_ = true;
      inflight_.clear();  // replies to these are discarded on arrival
      co_return 0;
    }
    if (data->size() > seg.length) {
      // More than was asked for would be placed over the next request's bytes.
      throw SftpError(FailureKind::Protocol, "SFTP 服务器返回的数据超过请求长度");
    }
    std::uint64_t end = seg.offset + data->size();
    if (data->size() < seg.length) {
      // A short reply: the requests already sent past it start at the wrong
      // place, so drop them and go on from the real position.
      inflight_.clear();
      next_offset_ = end;
    }
    // Data past the expected end: the file is larger than its hint said.
    if (end > known_end_) known_end_ = std::numeric_limits<std::uint64_t>::max();
    ready_ = std::move(*data);
    ready_pos_ = 0;
  }
  std::size_t n = std::min(buf.size(), ready_.size() - ready_pos_);
  std::memcpy(buf.data(), ready_.data() + ready_pos_, n);
  ready_pos_ += n;
  co_return n;
}

WriteWindow::WriteWindow(std::size_t least, std::size_t most)
    : least_(std::min(least, most)), most_(most), size_(least_) {}

void WriteWindow::acked(Clock::duration round_trip) {
  round_quickest_ = std::min(round_quickest_, round_trip);
  if (++round_acks_ < size_) return;
  // A round quicker than every one before it only lowers the base: replies
  // that keep getting quicker (a server warming up) say nothing yet.
  if (round_quickest_ >= base_ && base_ != Clock::duration::max()) {
    const std::int64_t quickest = std::max<std::int64_t>(round_quickest_.count(), 1);
    // queued = size × (quickest − base) / quickest, compared without dividing
    const std::int64_t queued = static_cast<std::int64_t>(size_) * (quickest - base_.count());
    if (2 * queued < quickest) {
      size_ = std::min(size_ + 1, most_);
    } else if (queued > kQueuedMany * quickest) {
      size_ = std::max(size_ - 1, least_);
    }
  }
  base_ = std::min(base_, round_quickest_);
  round_quickest_ = Clock::duration::max();
  round_acks_ = 0;
}

FileWriter::FileWriter(std::shared_ptr<SftpClient> session, Handle h, std::uint64_t offset)
    : session_(std::move(session)),
      handle_(std::move(h)),
      offset_(offset),
      chunk_(session_->write_chunk()),
      window_(window_for(chunk_, kLeastWriteBytes), window_for(chunk_)) {}

FileWriter::~FileWriter() {
  if (!closed_) session_->close_detached(handle_);
}

void FileWriter::send(std::string_view piece) {
  const auto at = WriteWindow::Clock::now();
  inflight_.push_back({session_->start_write(handle_, offset_, piece), at});
  offset_ += piece.size();
}

awaitable<void> FileWriter::await_oldest() {
  Sent oldest = std::move(inflight_.front());
  inflight_.pop_front();
  try {
    SftpClient::expect_ok(co_await oldest.reply.get());
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  window_.acked(WriteWindow::Clock::now() - oldest.at);
}

awaitable<void> FileWriter::write(std::string_view data) {
  if (failure_) std::rethrow_exception(failure_);
  while (!data.empty()) {
    if (gathered_.empty() && data.size() >= chunk_) {
      send(data.substr(0, chunk_));
      data.remove_prefix(chunk_);
    } else {
      std::size_t take = std::min<std::size_t>(chunk_ - gathered_.size(), data.size());
      gathered_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (gathered_.size() == chunk_) {
        send(gathered_);
        gathered_.clear();
      }
    }
    while (inflight_.size() >= window_.size()) co_await await_oldest();
  }
}

awaitable<void> FileWriter::flush() {
  if (failure_) std::rethrow_exception(failure_);
  if (!gathered_.empty()) {
    send(gathered_);
    gathered_.clear();
  }
  while (!inflight_.empty()) co_await await_oldest();
}

awaitable<void> FileWriter::sync_if_offered() {
  if (!session_->has_extension("fsync@openssh.com", "1")) co_return;
  try {
    co_await session_->fsync(handle_);
  } catch (const SftpError&) {
    // The data is with the server; a refused flush to its disk is not a failed write.
  }
}

awaitable<void> FileWriter::close() {
  closed_ = true;
  co_await session_->close(handle_);
}

}  // namespace pelorix::sftp

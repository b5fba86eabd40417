#include "transport/ssh/channel.hpp"

#include <algorithm>

#include <poll.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/race.hpp"
#include "transport/shell_input.hpp"
#include "transport/ssh/library_error.hpp"

namespace pelorix::ssh {
namespace {

// One round moves at most kWriteStep bytes so a bulk writer cannot starve
// the other channels.
constexpr std::size_t kWriteStep = 256u << 10;
constexpr std::size_t kReadStep = 64u << 10;
// Queued chunks joined per take: a consumer makes one write per 64 KiB
// rather than one per SSH packet.
constexpr std::size_t kGather = 64u << 10;

}  // namespace

Channel::Channel(asio::any_io_executor ex, std::size_t in_cap, std::function<void()> wake, std::size_t out_cap)
    : in_cap_(in_cap), out_cap_(out_cap), wake_(std::move(wake)), readable_(ex, 1), writable_(ex, 1) {}

Channel::~Channel() {
  if (splice_wanted_ >= 0) ::close(splice_wanted_);
}

void Channel::signal(Signal& sig) noexcept { sig.try_send(boost::system::error_code{}); }

// A spliced channel has no reader to wake but the one waiting for its end.
void Channel::data_arrived() noexcept {
  if (!splice_) signal(readable_);
}

awaitable<std::optional<ChannelChunk>> Channel::next() { return take_next(false); }

awaitable<std::optional<ChannelChunk>> Channel::next_before_eof() { return take_next(true); }

awaitable<std::optional<ChannelChunk>> Channel::take_next(bool stop_at_eof) {
  for (;;) {
    ChannelChunk chunk;
    switch (try_next(chunk, kGather, stop_at_eof)) {
      case Take::Chunk:
        co_return chunk;
      case Take::Ended:
        co_return std::nullopt;
      case Take::Empty:
        break;
    }
    co_await readable_.async_receive(asio::use_awaitable);
  }
}

Channel::Take Channel::try_next(ChannelChunk& out, std::size_t max, bool stop_at_eof) {
  bool nudge = false;
  {
    std::lock_guard lock(m_);
    if (in_.empty()) {
      // A blocked or draining channel still has data in the library that
      // came before the EOF: while a drain runs, the queue can be empty
      // with blocked_ already cleared.
      if (ended_ || (stop_at_eof && remote_eof_ && !blocked_ && !draining_)) return Take::Ended;
      return Take::Empty;
    }
    out = std::move(in_.front());
    in_.pop_front();
    while (!in_.empty() && in_.front().extended == out.extended && out.bytes.size() + in_.front().bytes.size() <= max) {
      out.bytes += in_.front().bytes;
      in_.pop_front();
    }
    in_bytes_ -= out.bytes.size();
    // Only a channel the thread stopped reading needs the nudge, and only
    // once there is real room again.
    nudge = blocked_ && in_bytes_ <= in_cap_ / 2;
  }
  if (nudge) wake_();
  return Take::Chunk;
}

awaitable<void> Channel::write(std::string_view bytes) {
  {
    std::lock_guard lock(m_);
    if (ended_ || released_ || eof_wanted_) throw AppError(ErrorKind::Ssh, error_.empty() ? "通道已关闭" : error_);
    out_.append(bytes);
    queued_ += bytes.size();
  }
  wake_();
  for (bool woken = false;; woken = true) {
    bool ended, short_again;
    std::string why;
    {
      std::lock_guard lock(m_);
      ended = ended_;
      short_again = queued_ <= out_cap_;
      why = error_;
    }
    if (ended || short_again) {
      // The signal holds one wake-up however many writers wait: a writer
      // woken to leave passes it on, so the others see the end too.
      if (woken) signal(writable_);
      if (ended) throw AppError(ErrorKind::Ssh, why.empty() ? "通道已关闭" : why);
      co_return;
    }
    co_await writable_.async_receive(asio::use_awaitable);
  }
}

awaitable<void> Channel::write_input(std::string_view bytes, std::chrono::milliseconds stall_limit) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(m_);
    ++input_writes_;
  }
  struct Done {
    Channel& c;
    ~Done() {
      std::lock_guard lock(c.m_);
      --c.input_writes_;
    }
  } done{*this};
  // A free turn is taken on the spot (a keystroke need not wait for the
  // executor); it is free only when nobody waits, so this overtakes no one.
  auto turn = input_turn_.try_lock();
  if (!turn) turn.emplace(co_await input_turn_.lock());
  const auto began = Clock::now();
  std::size_t mine = 0;  // this write's bytes in out_
  std::uint64_t taken_seen = 0;
  {
    std::lock_guard lock(m_);
    taken_seen = out_taken_;
  }
  std::optional<asio::steady_timer> timer;
  try {
    for (;;) {
      Clock::time_point deadline;
      std::size_t moved = 0;
      // Read before the state is, so a change after the look wakes the wait.
      const std::uint64_t seen = input_room_seen();
      {
        std::lock_guard lock(m_);
        if (ended_ || released_ || eof_wanted_) throw AppError(ErrorKind::Ssh, error_.empty() ? "通道已关闭" : error_);
        if (out_taken_ != taken_seen) {
          mine = 0;
          taken_seen = out_taken_;
        }
        moved = std::min(queued_ < out_cap_ ? out_cap_ - queued_ : 0, bytes.size());
        out_.append(bytes.substr(0, moved));
        queued_ += moved;
        mine += moved;
        bytes.remove_prefix(moved);
        // Counted from the later of this write's start and the library's
        // last taking of any input, so writes queued behind a stuck one
        // end with it rather than each waiting the whole limit anew.
        deadline = std::max(began, input_taken_at_) + stall_limit;
      }
      if (moved > 0) wake_();
      if (bytes.empty()) co_return;
      if (Clock::now() >= deadline) throw shell_input_stalled(stall_limit);
      if (!timer) timer.emplace(co_await asio::this_coro::executor);
      timer->expires_at(deadline);
      auto room = input_room_.wait([this, seen](const WaiterQueue::Lock&) { return input_room_gen_ != seen; });
      auto waiting = race(std::move(room), timer->async_wait(asio::use_awaitable));
      co_await std::move(waiting);
    }
  } catch (...) {
    withdraw_input(mine, taken_seen);
    throw;
  }
}

std::uint64_t Channel::input_room_seen() {
  auto lock = input_room_.lock();
  return input_room_gen_;
}

void Channel::input_room_changed() noexcept {
  auto lock = input_room_.lock();
  ++input_room_gen_;
  input_room_.wake_all(lock);
}

void Channel::withdraw_input(std::size_t mine, std::uint64_t taken_seen) noexcept {
  std::lock_guard lock(m_);
  if (out_taken_ != taken_seen || mine == 0) return;
  mine = std::min(mine, out_.size());
  out_.resize(out_.size() - mine);
  queued_ -= mine;
}

bool Channel::input_waiting() const {
  std::lock_guard lock(m_);
  return !ended_ && (queued_ > out_cap_ || input_writes_ > 0);
}

void Channel::send_eof() noexcept {
  {
    std::lock_guard lock(m_);
    if (eof_wanted_ || ended_) return;
    eof_wanted_ = true;
  }
  wake_();
}

std::optional<std::uint32_t> Channel::exit_status() const {
  std::lock_guard lock(m_);
  return exit_status_;
}

std::string Channel::error() const {
  std::lock_guard lock(m_);
  return error_;
}

void Channel::release() noexcept {
  {
    std::lock_guard lock(m_);
    if (released_) return;
    released_ = true;
    // An ended channel has nothing left for the connection's thread to free.
    if (ended_) return;
  }
  wake_();
}

void Channel::release_ending_command() noexcept {
  {
    std::lock_guard lock(m_);
    if (!released_) end_command_ = true;
  }
  release();
}

void Channel::attach(ssh_channel ch) {
  ch_ = ch;
  callbacks_ = {};
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &Channel::on_data;
  callbacks_.channel_close_function = &Channel::on_close;
  callbacks_.channel_exit_status_function = &Channel::on_exit_status;
  callbacks_.channel_eof_function = &Channel::on_eof;
  ssh_callbacks_init(&callbacks_);
  ssh_set_channel_callbacks(ch_, &callbacks_);
}

void Channel::detach() noexcept {
  if (ch_) ssh_remove_channel_callbacks(ch_, &callbacks_);
  ch_ = nullptr;
  finish("");
}

int Channel::on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self) {
  return static_cast<int>(static_cast<Channel*>(self)->take(static_cast<const char*>(data), len, is_stderr != 0));
}

void Channel::on_close(ssh_session, ssh_channel, void* self) { static_cast<Channel*>(self)->remote_closed_ = true; }

void Channel::on_exit_status(ssh_session, ssh_channel, int status, void* self) {
  auto* c = static_cast<Channel*>(self);
  std::lock_guard lock(c->m_);
  c->exit_status_ = static_cast<std::uint32_t>(status);
}

void Channel::on_eof(ssh_session, ssh_channel, void* self) {
  auto* c = static_cast<Channel*>(self);
  {
    std::lock_guard lock(c->m_);
    c->remote_eof_ = true;
  }
  c->data_arrived();
}

std::size_t Channel::take(const char* data, std::size_t len, bool extended) {
  std::size_t n;
  {
    std::lock_guard lock(m_);
    if (released_) return len;  // nobody will read it: let the window move
    if (splice_ && extended) return len;
    std::size_t room = in_bytes_ < in_cap_ ? in_cap_ - in_bytes_ : 0;
    n = std::min(len, room);
    if (n > 0) {
      if (splice_) splice_->queue(data, n);
      else in_.push_back(ChannelChunk{extended, std::string(data, n)});
      in_bytes_ += n;
    }
    if (n < len) blocked_ = true;
  }
  if (n > 0) data_arrived();
  return n;
}

bool Channel::pump() {
  bool released, end_command;
  {
    std::lock_guard lock(m_);
    released = released_;
    end_command = end_command_;
  }
  if (!ch_) return false;
  if (released) {
    // OpenSSH's sshd sends the signal to the command's process group; the
    // request wants no reply and goes out ahead of the close. A server
    // that does not honour it still gets the close.
    if (end_command && !remote_closed_) ssh_channel_request_send_signal(ch_, "KILL");
    finish("");
    return false;
  }
  adopt_splice();
  // Once the server has closed the channel, a spliced client's input has
  // nowhere to go; writing it would fail the channel and drop the bytes
  // the client has still to get.
  if (splice_ && remote_closed_) {
    sending_.clear();
    sent_ = 0;
  } else {
    if (splice_) read_socket();
    if (!ch_) return false;
    flush_writes();
    if (!ch_) return false;
    flush_eof();
    if (!ch_) return false;
  }
  // The socket takes what is queued before the library is drained into
  // the room that makes, and again after.
  if (splice_) write_socket();
  if (!ch_) return false;
  drain_library();
  if (!ch_) return false;
  if (splice_) {
    write_socket();
    if (!ch_) return false;
    if (splice_finished()) {
      finish("");
      return false;
    }
  }
  bool blocked;
  {
    std::lock_guard lock(m_);
    blocked = blocked_;
  }
  // Close comes after the last byte: data the library still holds for us
  // is delivered first, to the socket too.
  if (remote_closed_ && !blocked && (!splice_ || splice_->queued() == 0)) {
    finish("");
    return false;
  }
  return true;
}

// Queued bytes move to `sending_` in one swap and are written from there
// in place: no copy per step, and no erase from the front of a long queue.
void Channel::flush_writes() {
  std::size_t budget = kWriteStep;
  while (budget > 0) {
    std::uint32_t window = ssh_channel_window_size(ch_);
    if (window == 0) return;
    if (sent_ == sending_.size()) {
      sending_.clear();
      sent_ = 0;
      std::lock_guard lock(m_);
      if (out_.empty()) return;
      sending_.swap(out_);
      ++out_taken_;
    }
    std::size_t step = std::min<std::size_t>({sending_.size() - sent_, window, budget});
    int rc = ssh_channel_write(ch_, sending_.data() + sent_, static_cast<std::uint32_t>(step));
    if (rc < 0) {
      fail(library_error_text(ssh_channel_get_session(ch_), "通道读写失败"));
      return;
    }
    sent_ += static_cast<std::size_t>(rc);
    budget -= static_cast<std::size_t>(rc);
    bool short_again;
    {
      std::lock_guard lock(m_);
      queued_ -= static_cast<std::size_t>(rc);
      short_again = queued_ <= out_cap_;
      if (rc > 0) input_taken_at_ = std::chrono::steady_clock::now();
    }
    if (short_again) signal(writable_);
    if (rc > 0) input_room_changed();
    if (static_cast<std::size_t>(rc) < step) return;
  }
}

// Data the callback had no room for stays in the library's buffers and is
// not offered again until more arrives, so it is read out here once the
// consumer has made room. Once there is room at all, everything the library
// holds is taken, past the cap if need be: each read reopens the remote
// window whatever the library still holds, so reading only the room left
// would let the library's buffer grow by up to a window per round. The
// queue then exceeds its cap by at most what the library held.
void Channel::drain_library() {
  {
    std::lock_guard lock(m_);
    if (!blocked_ || in_bytes_ >= in_cap_) return;
    // Cleared before reading: data that arrives during a read and finds no
    // room marks the channel blocked again instead of being forgotten.
    blocked_ = false;
    draining_ = true;
  }
  for (int stream = 0; stream < 2; ++stream) {
    // Only what is held now: data arriving meanwhile goes through the
    // callback, so a fast sender cannot keep this loop going.
    int held = ssh_channel_poll(ch_, stream);
    if (held == SSH_ERROR) {
      fail(library_error_text(ssh_channel_get_session(ch_), "通道读写失败"));
      return;
    }
    for (std::size_t left = held > 0 ? static_cast<std::size_t>(held) : 0; left > 0;) {
      std::string buf(std::min(left, kReadStep), '\0');
      int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<std::uint32_t>(buf.size()), stream);
      if (n == SSH_ERROR) {
        fail(library_error_text(ssh_channel_get_session(ch_), "通道读写失败"));
        return;
      }
      if (n <= 0) break;
      buf.resize(static_cast<std::size_t>(n));
      left -= std::min(left, buf.size());
      if (splice_ && stream == 1) continue;
      {
        std::lock_guard lock(m_);
        in_bytes_ += buf.size();
        if (splice_) splice_->queue(buf.data(), buf.size());
        else in_.push_back(ChannelChunk{stream == 1, std::move(buf)});
      }
      data_arrived();
    }
  }
  {
    std::lock_guard lock(m_);
    draining_ = false;
  }
  // A reader waiting for the EOF behind the drained data may go on.
  data_arrived();
}

// Our EOF goes after the last queued byte, never ahead of it.
void Channel::flush_eof() {
  if (eof_sent_ || sent_ != sending_.size()) return;
  {
    std::lock_guard lock(m_);
    if (!eof_wanted_ || !out_.empty()) return;
  }
  eof_sent_ = true;
  if (ssh_channel_send_eof(ch_) != SSH_OK) fail(library_error_text(ssh_channel_get_session(ch_), "通道读写失败"));
}

void Channel::fail(std::string why) { finish(std::move(why)); }

bool Channel::splice(int fd) {
  {
    std::lock_guard lock(m_);
    if (ended_ || released_) return false;
    splice_wanted_ = fd;
  }
  wake_();
  return true;
}

awaitable<Channel::SpliceCounts> Channel::spliced() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (ended_) {
        if (!error_.empty()) throw AppError(ErrorKind::Ssh, error_);
        // A channel that ended before it took the socket moved nothing.
        if (!adopted_) throw AppError(ErrorKind::Ssh, "通道已关闭");
        co_return counts_;
      }
    }
    co_await readable_.async_receive(asio::use_awaitable);
  }
}

// What arrived before the socket came is its first bytes.
void Channel::adopt_splice() {
  if (splice_) return;
  std::lock_guard lock(m_);
  if (splice_wanted_ < 0) return;
  splice_ = std::make_unique<SocketSplice>(splice_wanted_);
  splice_wanted_ = -1;
  adopted_ = true;
  for (auto& chunk : in_) {
    if (chunk.extended) in_bytes_ -= chunk.bytes.size();
    else splice_->queue(chunk.bytes.data(), chunk.bytes.size());
  }
  in_.clear();
}

// Reads the socket only into an empty send buffer and no more than the
// remote window takes, so what the client sends waits in its own socket
// (and the client in its send) while the remote side is slow.
void Channel::read_socket() {
  if (sent_ != sending_.size()) return;
  {
    std::lock_guard lock(m_);
    if (eof_wanted_ || !out_.empty()) return;
  }
  std::uint32_t window = ssh_channel_window_size(ch_);
  if (window == 0) return;
  std::string error;
  sent_ = 0;
  switch (splice_->read(sending_, std::min<std::size_t>(window, kWriteStep), error)) {
    case SocketSplice::Read::Bytes: {
      std::lock_guard lock(m_);
      queued_ += sending_.size();
      counts_.to_channel += sending_.size();
      break;
    }
    case SocketSplice::Read::Nothing:
      break;
    case SocketSplice::Read::End: {
      std::lock_guard lock(m_);
      eof_wanted_ = true;
      break;
    }
    case SocketSplice::Read::Failed:
      fail(std::move(error));
      break;
  }
}

void Channel::write_socket() {
  std::string error;
  std::size_t went = splice_->flush(error);
  if (went > 0) {
    std::lock_guard lock(m_);
    in_bytes_ -= went;
    counts_.to_socket += went;
  }
  if (!error.empty()) fail(std::move(error));
}

// The remote EOF becomes the socket's FIN once every byte before it was
// written; both ends passed on, the channel is done.
bool Channel::splice_finished() {
  bool remote_eof, held, eof_wanted;
  {
    std::lock_guard lock(m_);
    remote_eof = remote_eof_;
    held = blocked_ || draining_;
    eof_wanted = eof_wanted_;
  }
  if (remote_eof && !held && splice_->queued() == 0) splice_->shut_send();
  return splice_->send_shut() && eof_wanted && eof_sent_;
}

short Channel::splice_events() const {
  if (!splice_ || !ch_) return 0;
  short events = 0;
  bool eof_wanted, fetch;
  {
    std::lock_guard lock(m_);
    eof_wanted = eof_wanted_;
    // The library holds data there is room for again (the drain that made
    // the room took packets that found none): nothing else wakes us for
    // it, and the socket's room is when to fetch it.
    fetch = blocked_ && in_bytes_ < in_cap_;
  }
  if (splice_->queued() > 0 || fetch) events |= POLLOUT;
  if (!eof_wanted && !remote_closed_ && sent_ == sending_.size() && ssh_channel_window_size(ch_) > 0)
    events |= POLLIN;
  return events;
}

void Channel::change_size(std::uint16_t cols, std::uint16_t rows) {
  if (!ch_) throw AppError(ErrorKind::Ssh, "通道已关闭");
  if (ssh_channel_change_pty_size(ch_, cols, rows) != SSH_OK)
    throw AppError(ErrorKind::Ssh, library_error_text(ssh_channel_get_session(ch_), "调整终端尺寸失败"));
}

void Channel::free_library_channel() {
  if (!ch_) return;
  ssh_remove_channel_callbacks(ch_, &callbacks_);
  ssh_channel_free(ch_);  // sends our close when the channel is still open
  ch_ = nullptr;
}

void Channel::finish(std::string why) {
  free_library_channel();
  {
    std::lock_guard lock(m_);
    if (!ended_ && error_.empty()) error_ = std::move(why);
    ended_ = true;
    blocked_ = false;
    draining_ = false;
    if (splice_wanted_ >= 0) ::close(splice_wanted_);
    splice_wanted_ = -1;
  }
  splice_.reset();
  signal(readable_);
  signal(writable_);
  input_room_changed();
}

}  // namespace pelorix::ssh

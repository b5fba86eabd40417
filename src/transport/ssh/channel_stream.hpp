// ChannelStream: an SSH channel as a byte pipe: the one an SFTP session runs
// over, or a forwarded TCP connection's ("direct-tcpip"), whose two
// directions end on their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transport/sftp/byte_stream.hpp"
#include "transport/ssh/channel.hpp"

namespace pelorix::ssh {

class ChannelStream : public sftp::ByteStream {
 public:
  // With `ends_at_eof`, reads end at the remote side's EOF rather than at
  // the channel's close.
  explicit ChannelStream(std::shared_ptr<Channel> channel, bool ends_at_eof = false)
      : channel_(std::move(channel)), ends_at_eof_(ends_at_eof) {}
  ~ChannelStream() override { channel_->release(); }

  awaitable<void> write(std::span<const std::uint8_t> bytes) override;
  // Extended data (the subsystem's error output) is not part of the stream
  // and is skipped. Throws AppError(Ssh) when the channel ended early.
  awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  // The next run of stream bytes, queued ones joined up to `max`, without
  // a copy into a buffer of the caller's; empty at the end. Valid until
  // the next read. Returns without suspending when bytes are queued, so a
  // relay pays no scheduler round per piece. Throws as read_some.
  awaitable<std::string_view> read_piece(std::size_t max);
  void close() override { channel_->release(); }
  // A forwarded socket handed to the connection's thread, and the end of
  // that: see Channel::splice and Channel::spliced.
  bool splice(int fd) { return channel_->splice(fd); }
  awaitable<Channel::SpliceCounts> spliced() { return channel_->spliced(); }
  // Ends our sending half: the channel's EOF follows the bytes written.
  void shutdown_send() noexcept { channel_->send_eof(); }

 private:
  std::shared_ptr<Channel> channel_;
  bool ends_at_eof_;
  std::string held_;  // the part of the last chunk not read yet
  std::size_t held_pos_ = 0;
};

}  // namespace pelorix::ssh

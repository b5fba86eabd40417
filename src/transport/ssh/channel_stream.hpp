// ChannelStream: the byte pipe an SFTP session runs over, made of an SSH
// channel on which the "sftp" subsystem was started.
#pragma once

#include <memory>
#include <string>

#include "transport/sftp/byte_stream.hpp"
#include "transport/ssh/channel.hpp"

namespace pelorix::ssh {

class ChannelStream : public sftp::ByteStream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~ChannelStream() override { channel_->release(); }

  awaitable<void> write(std::span<const std::uint8_t> bytes) override;
  // Extended data (the subsystem's error output) is not part of the stream
  // and is skipped. Throws AppError(Ssh) when the channel ended early.
  awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  void close() override { channel_->release(); }

 private:
  std::shared_ptr<Channel> channel_;
  std::string held_;  // the part of the last chunk not read yet
  std::size_t held_pos_ = 0;
};

}  // namespace pelorix::ssh

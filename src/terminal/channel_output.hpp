// ChannelOutput: a tab's output channel that is one browser channel of the
// hub. Sending only queues; the output pump reads the socket's backlog to
// pace the shell, and cuts a socket that stopped reading.
#pragma once

#include "base/hub_emitter.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::terminal {

class ChannelOutput final : public OutputChannel {
 public:
  explicit ChannelOutput(Channel channel) : channel_(std::move(channel)) {}
  void send_bytes(std::string bytes) override {
    if (channel_.emitter) channel_.emitter->send_bytes(channel_.id, std::move(bytes));
  }
  ChannelBacklog backlog() const override {
    return channel_.emitter ? channel_.emitter->channel_backlog(channel_.id) : ChannelBacklog{};
  }
  void cut(std::uint64_t serial) override {
    if (channel_.emitter) channel_.emitter->cut_channel(channel_.id, serial);
  }

 private:
  Channel channel_;
};

}  // namespace pelorix::terminal

// ChannelOutput: a tab's output channel that is one browser channel of the
// hub. Sending only queues; a slow browser is cut by the hub at its own cap
// of unsent bytes, so it never holds up the shell or the other viewers.
#pragma once

#include "server/hub_emitter.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::terminal {

class ChannelOutput final : public OutputChannel {
 public:
  explicit ChannelOutput(Channel channel) : channel_(std::move(channel)) {}
  void send_bytes(std::string bytes) override {
    if (channel_.emitter) channel_.emitter->send_bytes(channel_.id, std::move(bytes));
  }

 private:
  Channel channel_;
};

}  // namespace pelorix::terminal

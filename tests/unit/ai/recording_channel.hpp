// A channel whose frames are kept for the test to read, and a clock the
// test moves by hand.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "ai/provider/chat_stream_sink.hpp"
#include "base/hub_emitter.hpp"

namespace pelorix::ai::test {

class RecordingEmitter final : public EventEmitter {
 public:
  std::vector<json> frames;
  void emit_event(std::string, json) override {}
  void send_bytes(std::string, std::string) override {}
  void send_json(std::string, json value) override { frames.push_back(std::move(value)); }
  ChannelBacklog channel_backlog(const std::string&) override { return {}; }
  void cut_channel(const std::string&, std::uint64_t) override {}
};

struct ManualClock {
  ChatStreamSink::Clock::time_point now{};
  void advance(int ms) { now += std::chrono::milliseconds(ms); }
};

struct RecordingSink {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  ManualClock clock;
  ChatStreamSink sink{Channel{"ch", emitter}, [this] { return clock.now; }};
};

}  // namespace pelorix::ai::test

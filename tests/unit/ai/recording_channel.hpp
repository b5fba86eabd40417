// A chat stream sink over a channel whose frames are kept for the test to
// read, and a clock the test moves by hand.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "ai/provider/chat_stream_sink.hpp"
#include "support/recording_emitter.hpp"

namespace pelorix::ai::test {

using pelorix::test::RecordingEmitter;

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

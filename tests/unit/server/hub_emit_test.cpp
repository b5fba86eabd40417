// The typed layer over the hub (app_emit, channel_send, the drain wait) and the route of hub WebSocket targets.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/hub.hpp"
#include "server/hub_route.hpp"

namespace pelorix {
namespace {

struct Recorded {
  std::string target;  // event name or channel id
  json value;
};

class RecordingEmitter final : public EventEmitter {
 public:
  std::vector<Recorded> events, frames;
  void emit_event(std::string name, json payload) override { events.push_back({name, payload}); }
  void send_bytes(std::string id, std::string bytes) override { frames.push_back({id, bytes}); }
  void send_json(std::string id, json value) override { frames.push_back({id, value}); }
  std::uint64_t channel_unsent_bytes(const std::string&) override { return 0; }
  void when_channel_unsent_at_most(const std::string&, std::uint64_t, std::function<void()> done) override {
    done();
  }
};

// A record whose JSON form cannot be built.
struct Unwritable {};
void to_json(json&, const Unwritable&) { throw json::type_error::create(302, "no JSON form", nullptr); }

TEST(HubEmit, AppEmitSendsThePayloadAndRefusesOneWithoutJsonForm) {
  auto emitter = std::make_shared<RecordingEmitter>();
  AppHandle app{"/tmp", emitter, {}};
  app_emit(app, "layout://changed", json{{"revision", 3}});
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(emitter->events[0].target, "layout://changed");
  EXPECT_EQ(emitter->events[0].value, json({{"revision", 3}}));

  EXPECT_THROW(app_emit(app, "x://y", Unwritable{}), AppError);
  EXPECT_EQ(emitter->events.size(), 1u);
}

TEST(HubEmit, ChannelSendFallsBackToNullForABodyWithoutJsonForm) {
  auto emitter = std::make_shared<RecordingEmitter>();
  Channel channel{"ai-1", emitter};
  channel_send(channel, json{{"kind", "delta"}});
  channel_send(channel, Unwritable{});
  ASSERT_EQ(emitter->frames.size(), 2u);
  EXPECT_EQ(emitter->frames[0].target, "ai-1");
  EXPECT_TRUE(emitter->frames[1].value.is_null());
}

TEST(HubEmit, DrainWaitResumesOnceTheSocketCaughtUp) {
  auto hub = Hub::create();
  auto outbox = hub->channel_attach("c", nullptr);
  hub->send_bytes("c", std::string(1000, 'x'));
  Channel channel{"c", hub};

  asio::io_context io;
  bool resumed = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await channel_wait_unsent_at_most(channel, 100);
        resumed = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(resumed);

  auto frame = outbox->next().frame;
  outbox->written(frame->data.size());
  io.run();
  EXPECT_TRUE(resumed);
}

TEST(HubRoute, TargetsOfTheTwoSockets) {
  struct Case {
    std::string target;
    std::optional<HubRoute::Kind> kind;
    std::string id;
  };
  const std::vector<Case> cases{
      {"/ws/events", HubRoute::Kind::Events, ""},
      {"/ws/events?x=1", HubRoute::Kind::Events, ""},
      {"/ws/channel/abc-123", HubRoute::Kind::Channel, "abc-123"},
      {"/ws/channel/a%20b?q", HubRoute::Kind::Channel, "a b"},
      {"/ws/channel/%E4%B8%AD", HubRoute::Kind::Channel, "中"},
      {"/ws/channel/", std::nullopt, ""},
      {"/ws/channel/a/b", std::nullopt, ""},
      {"/ws/channel/a%2", std::nullopt, ""},
      {"/ws/channel/%zz", std::nullopt, ""},
      {"/ws/channel/%ff", std::nullopt, ""},
      {"/ws/events/", std::nullopt, ""},
      {"/ws/other", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto route = hub_websocket_route(c.target);
    ASSERT_EQ(route.has_value(), c.kind.has_value()) << c.target;
    if (!route) continue;
    EXPECT_EQ(route->kind, *c.kind) << c.target;
    EXPECT_EQ(route->channel_id, c.id) << c.target;
  }
}

}  // namespace
}  // namespace pelorix

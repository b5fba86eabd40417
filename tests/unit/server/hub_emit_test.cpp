// The typed layer over the hub (app_emit, channel_send) and the route of hub WebSocket targets.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/hub.hpp"
#include "server/hub_route.hpp"
#include "support/recording_emitter.hpp"

namespace pelorix {
namespace {

using test::RecordingEmitter;

// A record whose JSON form cannot be built.
struct Unwritable {};
// The call converting an Unwritable to json finds this overload by argument-dependent lookup, so
// the failure comes up inside the typed layer, at the moment it turns the body into JSON.
void to_json(json&, const Unwritable&) { throw json::type_error::create(302, "no JSON form", nullptr); }

TEST(HubEmit, AppEmitSendsThePayloadAndRefusesOneWithoutJsonForm) {
  auto emitter = std::make_shared<RecordingEmitter>();
  AppHandle app{"/tmp", emitter, {}};
  app_emit(app, "layout://changed", json{{"revision", 3}});
  ASSERT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(emitter->events()[0].target, "layout://changed");
  EXPECT_EQ(emitter->events()[0].value, json({{"revision", 3}}));

  // The json exception must reach the caller as an AppError, and it must come before anything is
  // emitted: the count stays at the one event sent above.
  EXPECT_THROW(app_emit(app, "x://y", Unwritable{}), AppError);
  EXPECT_EQ(emitter->events().size(), 1u);
}

TEST(HubEmit, ChannelSendFallsBackToNullForABodyWithoutJsonForm) {
  auto emitter = std::make_shared<RecordingEmitter>();
  Channel channel{"ai-1", emitter};
  channel_send(channel, json{{"kind", "delta"}});
  // Unlike app_emit, this call must not throw. A frame still goes out, with null in place of the
  // body, so the count reaches 2.
  channel_send(channel, Unwritable{});
  ASSERT_EQ(emitter->frames().size(), 2u);
  EXPECT_EQ(emitter->frames()[0].target, "ai-1");
  EXPECT_TRUE(emitter->frames()[1].value.is_null());
}

TEST(HubRoute, TargetsOfTheTwoSockets) {
  struct Case {
    std::string target;
    std::optional<HubRoute::Kind> kind;
    std::string id;
  };
  // A query is cut off before matching, and the id is percent-decoded: %E4%B8%AD is three bytes
  // but one character. An empty id, a second path segment, a truncated escape (%2), non-hex digits
  // (%zz) and a byte that is not valid UTF-8 (%ff) give no route.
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
    // ASSERT rather than EXPECT, because the lines below dereference both optionals.
    ASSERT_EQ(route.has_value(), c.kind.has_value()) << c.target;
    if (!route) continue;
    EXPECT_EQ(route->kind, *c.kind) << c.target;
    EXPECT_EQ(route->channel_id, c.id) << c.target;
  }
}

}  // namespace
}  // namespace pelorix

// Reconnection rules: the delay table, the attempt limit an asset sets, and
// the flow's outcomes that need no peer: when it declines, that a used-up
// count fails at once with its events, and that an asset that cannot be
// loaded leaves the status as it was. Rebuilding a real link is covered end
// to end against sshd.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/event_names.hpp"
#include "base/hub_emitter.hpp"
#include "base/race.hpp"
#include "session/connect_settings.hpp"
#include "session/reconnect.hpp"
#include "session_fixture.hpp"
#include "support/recording_emitter.hpp"

namespace pelorix::session {
namespace {

using testing::run;
using testing::run_error;

TEST(ReconnectRules, DelayDoublesFromOneSecondUpToThirty) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {4000000000u, 30}};
  for (auto [made, seconds] : cases) EXPECT_EQ(session_reconnect_delay(made).count(), seconds) << made;
}

TEST(ReconnectRules, OnlyANonNegativeJsonIntegerSetsTheAttemptLimit) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {R"({})", 10},
      {R"({"reconnectMax":0})", 0},
      {R"({"reconnectMax":3})", 3},
      {R"({"reconnectMax":-1})", 10},
      {R"({"reconnectMax":2.5})", 10},
      {R"({"reconnectMax":3.0})", 10},
      {R"({"reconnectMax":"5"})", 10},
      {R"({"reconnectMax":true})", 10},
      {R"({"reconnectMax":null})", 10},
      {R"({"reconnectMax":4294967297})", 1},  // only the low 32 bits count
      {R"({"reconnectMax":18446744073709551615})", 4294967295u},
      {"not json", 10},
  };
  for (auto [options, limit] : cases)
    EXPECT_EQ(session_reconnect_max(store::asset_parse_options(options)), limit) << options;
}

// The session status events, as their JSON text.
std::vector<std::string> statuses(const test::RecordingEmitter& events) {
  std::vector<std::string> out;
  for (const auto& payload : events.events_named(kSessionStatusEvent)) out.push_back(json_dump(payload));
  return out;
}


class ReconnectFlowTest : public testing::SessionTest {
 protected:
  SessionServices services() { return {{"/tmp", events, {}}, deps(), nullptr}; }

  std::shared_ptr<Session> session(AssetKind kind, std::optional<std::string> asset_id) {
    auto s = std::make_shared<Session>("S-" + std::string(records::enum_name(kind)), "n", kind, std::move(asset_id),
                                       nullptr, 0, 0);
    registry->sessions.put(s->id, s);
    return s;
  }
  void store_asset(const std::string& id, const std::string& options) {
    pool().with([&](store::Connection& c) {
      c.execute("INSERT INTO asset(id, kind, name, options_json, created_at, updated_at) VALUES(?, 'ssh', ?, ?, 1, 1)",
                id, id, options);
    });
  }
  bool flow(const std::string& session_id) { return run(reconnect_session(services(), session_id)); }

  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
};

TEST_F(ReconnectFlowTest, DeclinesWithoutTouchingTheStatus) {
  store_asset("A1", "{}");
  auto local = session(AssetKind::Local, "A1");
  auto no_asset = session(AssetKind::Ssh, std::nullopt);
  auto busy = session(AssetKind::Docker, "A1");
  ASSERT_TRUE(busy->claim_reconnect());  // a flow already runs
  for (const auto& id : {std::string("NOPE"), local->id, no_asset->id, busy->id}) EXPECT_FALSE(flow(id)) << id;
  EXPECT_EQ(busy->status(), SessionStatus::Connected);
  EXPECT_TRUE(statuses(*events).empty());
}

TEST_F(ReconnectFlowTest, AUsedUpCountFailsAtOnceEveryTime) {
  store_asset("A0", R"({"reconnectMax":0})");
  store_asset("A3", R"({"reconnectMax":3})");
  auto none_allowed = session(AssetKind::Ssh, "A0");
  auto used_up = session(AssetKind::Winrm, "A3");
  used_up->reconnect_attempts.store(3);  // an earlier flow gave up

  for (int round = 0; round < 2; ++round) {  // the claim ends with each flow
    EXPECT_FALSE(flow(none_allowed->id));
    EXPECT_FALSE(flow(used_up->id));
  }
  EXPECT_EQ(none_allowed->status(), SessionStatus::Failed);
  EXPECT_EQ(used_up->reconnect_attempts.load(), 3u);
  const std::string reconnecting = R"({"error":null,"sessionId":"S-ssh","status":"reconnecting"})";
  const std::string failed = R"({"error":"重连次数用尽","sessionId":"S-ssh","status":"failed"})";
  const auto seen = statuses(*events);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], reconnecting);
  EXPECT_EQ(seen[1], failed);
  EXPECT_EQ(seen[4], reconnecting);
}

TEST_F(ReconnectFlowTest, AMissingAssetEndsTheFlowAndKeepsTheStatus) {
  auto s = session(AssetKind::Ssh, "GONE");
  s->set_status(SessionStatus::Disconnected);
  for (int round = 0; round < 2; ++round) {  // not left claimed
    AppError e = run_error(reconnect_session(services(), s->id));
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.text(), "资产 GONE");
  }
  EXPECT_EQ(s->status(), SessionStatus::Disconnected);
  EXPECT_TRUE(statuses(*events).empty());
}

TEST_F(ReconnectFlowTest, ASessionRemovedWhileItsFlowWaitsIsNotBroughtBack) {
  store_asset("A3", R"({"reconnectMax":3})");
  auto s = session(AssetKind::Ssh, "A3");
  auto flow = [&]() -> awaitable<bool> {
    auto remove = [&]() -> awaitable<void> {
      // Within the first wait (1 s) before any attempt.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      registry->sessions.take(s->id);
    };
    auto racing = both(reconnect_session(services(), s->id), remove());
    co_return co_await std::move(racing);
  };
  EXPECT_FALSE(run(flow()));
  EXPECT_EQ(s->reconnect_attempts.load(), 0u);
  EXPECT_TRUE(s->claim_reconnect());  // the claim was given back
}

}  // namespace
}  // namespace pelorix::session

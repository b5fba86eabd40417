// The hub core without sockets: outboxes stand in for WebSockets and the
// test drains them the way a socket's writer would.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/hub.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;

// Everything the outbox holds now, as the writer would take it.
std::vector<Frame> drain(Outbox& outbox) {
  std::vector<Frame> out;
  while (auto next = outbox.next().frame) {
    outbox.written(next->data.size());
    out.push_back(std::move(*next));
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (auto& f : frames) out.push_back(f.data);
  return out;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  HubOptions options() {
    HubOptions o;
    o.clock = [this] { return now; };
    return o;
  }
};

TEST(HubChannel, QueuedFramesKeepTheNewest512InOrderThenLiveOnes) {
  auto hub = Hub::create();
  for (int i = 1; i <= 600; ++i) hub->send_json("c1", i);
  auto outbox = hub->channel_attach("c1", nullptr);
  hub->send_json("c1", 601);

  auto got = texts(drain(*outbox));
  ASSERT_EQ(got.size(), 513u);
  EXPECT_EQ(got.front(), "89");
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(89 + i));
  EXPECT_EQ(hub->pending_channel_count(), 0u);
}

TEST(HubChannel, AttachDuringConcurrentSendsKeepsExactOrder) {
  // A frame delivered while an attach replays the queue must not overtake
  // the queued ones: a terminal would show garbled output.
  for (int round = 0; round < 20; ++round) {
    auto hub = Hub::create();
    constexpr int kFrames = 5000;
    std::atomic<bool> go{false};
    std::thread producer([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kFrames; ++i) hub->send_bytes("c", std::to_string(i));
    });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    auto outbox = hub->channel_attach("c", nullptr);
    producer.join();

    auto got = texts(drain(*outbox));
    ASSERT_FALSE(got.empty());
    const int first = std::stoi(got.front());
    ASSERT_EQ(static_cast<int>(got.size()), kFrames - first) << "round " << round;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(first + i)) << "round " << round;
  }
}

TEST(HubChannel, TakeoverSurvivesTheOldSocketsLateClose) {
  auto hub = Hub::create();
  std::vector<std::string> closed;
  hub->set_channel_closed_hook([&](const std::string& id) { closed.push_back(id); });

  auto first = hub->channel_attach("tab", nullptr);
  auto second = hub->channel_attach("tab", nullptr);
  hub->send_json("tab", "after takeover");
  EXPECT_TRUE(drain(*first).empty());

  EXPECT_FALSE(hub->channel_detach("tab", first->serial()));
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(hub->live_channel_count(), 1u);
  hub->send_json("tab", "still live");
  EXPECT_EQ(texts(drain(*second)), (std::vector<std::string>{"\"after takeover\"", "\"still live\""}));

  EXPECT_TRUE(hub->channel_detach("tab", second->serial()));
  EXPECT_EQ(closed, std::vector<std::string>{"tab"});
  EXPECT_EQ(hub->live_channel_count(), 0u);

  // After the last socket ended, frames wait for the next one.
  hub->send_json("tab", 7);
  auto third = hub->channel_attach("tab", nullptr);
  EXPECT_EQ(texts(drain(*third)), std::vector<std::string>{"7"});
}

TEST(HubChannel, FramesForASocketThatEndedBeforeDetachAreQueuedNotLost) {
  auto hub = Hub::create();
  auto gone = hub->channel_attach("c", nullptr);
  gone->close(OutboxEnd::Ended);
  hub->send_bytes("c", std::string("\0raw\xff", 5));
  hub->channel_detach("c", gone->serial());

  auto next = hub->channel_attach("c", nullptr);
  auto got = drain(*next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, FrameKind::Binary);
  EXPECT_EQ(got[0].data, std::string("\0raw\xff", 5));
}

TEST(HubChannel, SendJsonWritesCompactJsonAsText) {
  auto hub = Hub::create();
  auto outbox = hub->channel_attach("c", nullptr);
  hub->send_json("c", "a \"q\"");
  hub->send_json("c", json{{"z", 1}, {"a", {1, 2}}});
  auto got = drain(*outbox);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, FrameKind::Text);
  EXPECT_EQ(got[0].data, R"("a \"q\"")");
  EXPECT_EQ(got[1].data, R"({"a":[1,2],"z":1})");
}

TEST(HubExpiry, UnclaimedQueueExpiresAfterItsTimeToLive) {
  FakeClock clock;
  auto hub = Hub::create(clock.options());
  hub->send_json("old", 1);
  hub->send_json("fresh", 1);
  clock.now += 9min;
  hub->send_json("fresh", 2);  // a frame keeps a queue alive
  clock.now += 1min;

  hub->expire_pending();
  EXPECT_EQ(hub->pending_channel_count(), 1u);
  EXPECT_TRUE(drain(*hub->channel_attach("old", nullptr)).empty());
  EXPECT_EQ(texts(drain(*hub->channel_attach("fresh", nullptr))), (std::vector<std::string>{"1", "2"}));
}

TEST(HubExpiry, DeliveryAloneSweepsExpiredQueues) {
  FakeClock clock;
  auto hub = Hub::create(clock.options());
  for (int i = 0; i < 100; ++i) hub->send_json("id" + std::to_string(i), i);
  clock.now += 11min;
  hub->send_json("other", 0);
  EXPECT_EQ(hub->pending_channel_count(), 1u);
}

TEST(HubEvents, EmitReachesEverySubscriberOnceWithSortedKeys) {
  auto hub = Hub::create();
  hub->emit_event("nobody://listens", 1);
  auto a = hub->events_subscribe(nullptr);
  auto b = hub->events_subscribe(nullptr);
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(b.id, 1u);
  EXPECT_EQ(hub->event_subscriber_count(), 2u);

  hub->emit_event("terminal://exit", json{{"tabId", "t1"}, {"exitCode", nullptr}});
  const std::vector<std::string> want{R"({"event":"terminal://exit","payload":{"exitCode":null,"tabId":"t1"}})"};
  EXPECT_EQ(texts(drain(*a.outbox)), want);
  EXPECT_EQ(texts(drain(*b.outbox)), want);

  hub->events_unsubscribe(a);
  EXPECT_EQ(hub->event_subscriber_count(), 1u);
  EXPECT_EQ(hub->events_subscribe(nullptr).id, 2u);
}

TEST(HubEvents, SubscriberWhoseSocketEndedIsDroppedOnNextEmit) {
  auto hub = Hub::create();
  auto a = hub->events_subscribe(nullptr);
  a.outbox->close(OutboxEnd::Ended);
  hub->emit_event("x://y", nullptr);
  EXPECT_EQ(hub->event_subscriber_count(), 0u);
  hub->events_unsubscribe(a);  // already gone: nothing happens
  EXPECT_EQ(hub->event_subscriber_count(), 0u);
}

TEST(HubCaps, SocketPastItsUnsentCapOverflowsWhileOthersKeepReceiving) {
  HubOptions options;
  options.socket_unsent_cap = 1000;
  auto hub = Hub::create(options);
  int wakes = 0;
  auto slow = hub->channel_attach("slow", [&] { ++wakes; });
  auto fast = hub->channel_attach("fast", nullptr);

  for (int i = 0; i < 20; ++i) {
    hub->send_bytes("slow", std::string(100, 'x'));
    hub->send_bytes("fast", std::string(100, 'y'));
    drain(*fast);
  }
  EXPECT_EQ(slow->end(), OutboxEnd::Overflow);
  EXPECT_GE(wakes, 1);
  EXPECT_EQ(slow->unsent_bytes(), 0u);  // the backlog is released at once
  EXPECT_EQ(fast->end(), OutboxEnd::Open);
  hub->send_bytes("fast", "z");
  EXPECT_EQ(texts(drain(*fast)), std::vector<std::string>{"z"});
}

TEST(HubCaps, BacklogCountsUntilWrittenAndProgressOnlyWhileTheSocketWrites) {
  auto hub = Hub::create();
  auto outbox = hub->channel_attach("c", nullptr);
  hub->send_bytes("c", std::string(300, 'a'));
  hub->send_bytes("c", std::string(200, 'b'));
  auto at = [&] {
    auto b = hub->channel_backlog("c");
    return std::vector<std::uint64_t>{b.serial, b.unsent, b.written};
  };
  const std::uint64_t serial = outbox->serial();
  EXPECT_EQ(at(), (std::vector<std::uint64_t>{serial, 500, 0}));
  hub->send_bytes("queued", "x");  // no socket holds it: nobody can drain it
  EXPECT_EQ(hub->channel_backlog("queued").serial, 0u);
  EXPECT_EQ(hub->channel_backlog("queued").unsent, 0u);

  auto taken = outbox->next().frame;  // taken but not yet on the socket: still unsent
  EXPECT_EQ(at(), (std::vector<std::uint64_t>{serial, 500, 0}));
  outbox->written(taken->data.size());
  EXPECT_EQ(at(), (std::vector<std::uint64_t>{serial, 200, 300}));

  outbox->close(OutboxEnd::Ended);  // an ended socket holds nothing back
  EXPECT_EQ(at(), (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(HubCaps, CuttingAStalledSocketDetachesItAtOnceButSparesItsSuccessor) {
  auto hub = Hub::create();
  std::vector<std::string> closed;
  hub->set_channel_closed_hook([&](const std::string& id) { closed.push_back(id); });
  int wakes = 0;
  auto stalled = hub->channel_attach("c", [&] { ++wakes; });
  hub->send_bytes("c", std::string(100, 'x'));

  hub->cut_channel("c", stalled->serial() + 1);  // not the attach that holds it
  EXPECT_EQ(stalled->end(), OutboxEnd::Open);
  EXPECT_TRUE(closed.empty());

  hub->cut_channel("c", stalled->serial());
  EXPECT_EQ(stalled->end(), OutboxEnd::Stalled);
  EXPECT_GE(wakes, 1);  // its writer closes the socket
  EXPECT_EQ(closed, std::vector<std::string>{"c"});
  EXPECT_EQ(hub->live_channel_count(), 0u);

  // The browser comes back on the same id; the cut socket's own late end
  // must not detach the new one.
  auto back = hub->channel_attach("c", nullptr);
  EXPECT_FALSE(hub->channel_detach("c", stalled->serial()));
  EXPECT_EQ(closed.size(), 1u);
  hub->send_bytes("c", "y");
  EXPECT_EQ(texts(drain(*back)), std::vector<std::string>{"y"});
}

TEST(HubOutbox, WakesAWaitingWriterOncePerEmptyToNonEmpty) {
  int wakes = 0;
  Outbox outbox(1, 1 << 20, [&] { ++wakes; });
  Frame f{FrameKind::Text, "a"};
  EXPECT_TRUE(outbox.push(f));
  EXPECT_EQ(wakes, 0);  // the writer has not looked yet
  drain(outbox);        // ... and now waits
  Frame g{FrameKind::Text, "b"}, h{FrameKind::Text, "c"};
  outbox.push(g);
  outbox.push(h);
  EXPECT_EQ(wakes, 1);
  outbox.close(OutboxEnd::Ended);
  EXPECT_EQ(wakes, 2);
  Frame late{FrameKind::Text, "late"};
  EXPECT_FALSE(outbox.push(late));
  EXPECT_EQ(late.data, "late");  // a refused frame is left to the caller
}

// A wake-up posts to a writer's thread, which then takes the hub's lock to
// go on: every wake-up is to come once the hub has let go of it. Each one
// here asks, from another thread, whether the lock is free at that moment;
// the asking outlives the wake-up, so a held lock shows as a late answer,
// not as a deadlock.
TEST(HubOutbox, WritersAreWokenOnlyOnceTheHubLetGoOfItsLock) {
  HubOptions options;
  options.socket_unsent_cap = 100;
  auto hub = Hub::create(options);
  std::vector<std::future<std::size_t>> asks;
  std::vector<bool> lock_free;
  auto wake = [&] {
    asks.push_back(std::async(std::launch::async, [&hub] { return hub->live_channel_count(); }));
    lock_free.push_back(asks.back().wait_for(2s) == std::future_status::ready);
  };

  auto channel = hub->channel_attach("c", wake);
  drain(*channel);
  hub->send_bytes("c", "live frame");  // to a waiting writer
  auto sub = hub->events_subscribe(wake);
  drain(*sub.outbox);
  hub->emit_event("e", json::object());  // to a waiting subscriber
  hub->send_bytes("q", std::string(60, 'a'));
  hub->send_bytes("q", std::string(60, 'b'));
  auto replayed = hub->channel_attach("q", wake);  // its queue passes the cap
  EXPECT_EQ(replayed->end(), OutboxEnd::Overflow);
  hub->close_all();  // closes `channel`, `sub` and `replayed` (already ended)
  hub->events_subscribe(wake);  // refused, and so closed
  hub->channel_attach("d", wake);

  EXPECT_EQ(lock_free, std::vector<bool>(7, true));
}

TEST(HubShutdown, CloseAllEndsEveryOpenSocketAndRefusesNewOnes) {
  auto hub = Hub::create();
  auto sub = hub->events_subscribe(nullptr);
  auto old = hub->channel_attach("c", nullptr);
  auto current = hub->channel_attach("c", nullptr);  // `old` is taken over but still open
  hub->close_all();
  EXPECT_EQ(sub.outbox->end(), OutboxEnd::Shutdown);
  EXPECT_EQ(old->end(), OutboxEnd::Shutdown);
  EXPECT_EQ(current->end(), OutboxEnd::Shutdown);
  EXPECT_EQ(hub->events_subscribe(nullptr).outbox->end(), OutboxEnd::Shutdown);
  EXPECT_EQ(hub->channel_attach("d", nullptr)->end(), OutboxEnd::Shutdown);
  EXPECT_EQ(hub->live_channel_count(), 1u);  // only `current`, until its socket detaches
}

}  // namespace
}  // namespace pelorix

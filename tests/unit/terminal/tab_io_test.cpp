// A tab's clients and its output pump: who may type after channels come and
// go, a new channel gets every byte exactly once even while output flows,
// and the pump answers cursor queries, holds the shell back while a browser
// is too far behind, reports an exit once, goes on past a chunk it could
// not deliver, stays quiet when the tab is closed or its shell was replaced,
// and records the shell's output (never the server's banners); the reports
// become events.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/event_names.hpp"
#include "base/hub_emitter.hpp"
#include "terminal/output_backpressure.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/recording.hpp"
#include "terminal/tab_clients.hpp"
#include "support/recording_emitter.hpp"
#include "support/scripted_shell.hpp"
#include "transport/test_support.hpp"

namespace pelorix::terminal {
namespace {

using test::RecordingEmitter;

std::shared_ptr<TerminalTab> new_tab() { return TerminalTab::create("t1", "s1", 80, 24, 0); }

// Alice attaches two channels and bob one, so the test can tell counting channels from counting
// clients, and losing one channel from losing the client.
TEST(TabClients, ControlFollowsTheClientsLastChannel) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto tab = new_tab();
  terminal_send_replay(*tab, {"a1", emitter}, 0, "alice");
  terminal_send_replay(*tab, {"a2", emitter}, 0, "alice");
  terminal_send_replay(*tab, {"b1", emitter}, 0, "bob");
  // Control can be claimed only while nobody holds it, so bob's claim right after alice's is
  // refused and changes nothing.
  EXPECT_TRUE(terminal_claim_if_free(*tab, "alice"));
  EXPECT_FALSE(terminal_claim_if_free(*tab, "bob"));

  json c = terminal_control_json(*tab);
  EXPECT_EQ(c["controller"], "alice");
  // Subscribers are channels (a1, a2, b1), while viewers are distinct clients (alice, bob).
  EXPECT_EQ(c["subscribers"], 3);
  EXPECT_EQ(c["viewers"], 2);

  // Alice keeps control while one of her channels is still attached.
  EXPECT_TRUE(terminal_remove_channel(*tab, "a1"));
  EXPECT_EQ(terminal_controller_read(*tab), "alice");
  // Removing a channel that is already gone returns false and must not cost alice control, because
  // a2 is still attached.
  EXPECT_FALSE(terminal_remove_channel(*tab, "a1"));
  EXPECT_TRUE(terminal_remove_channel(*tab, "a2"));
  EXPECT_EQ(terminal_controller_read(*tab), std::nullopt);

  // A client without channels here detaching changes nothing.
  EXPECT_EQ(terminal_take_control(*tab, "bob"), std::nullopt);
  // Carol has no channel here, so zero are removed and bob stays in control; a release from
  // someone who is not the controller is refused as well.
  EXPECT_EQ(terminal_remove_client(*tab, "carol"), 0u);
  EXPECT_EQ(terminal_controller_read(*tab), "bob");
  EXPECT_FALSE(terminal_release_control(*tab, "carol"));
  // Removing a client drops its channels and returns how many there were. Bob had only b1, and his
  // control goes with it.
  EXPECT_EQ(terminal_remove_client(*tab, "bob"), 1u);
  EXPECT_EQ(terminal_controller_read(*tab), std::nullopt);
}

TEST(TabClients, AttachGetsClearThenReplayThenLiveBytesExactlyOnce) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto tab = new_tab();
  std::string all;
  // The numbered lines come to 42,890 bytes. Sent in pieces of 13, which cut lines at shifting
  // places, a lost, doubled or swapped piece shows up in the final comparison.
  for (int i = 0; i < 4000; ++i) all += "line " + std::to_string(i) + "\r\n";

  // Output flows on another thread while the channel attaches mid-stream.
  std::thread producer([&] {
    for (std::size_t at = 0; at < all.size(); at += 13) terminal_deliver_output(*tab, all.substr(at, 13));
  });
  while (tab->replay.read([](const ReplayBuffer& r) { return r.size(); }) < all.size() / 2) std::this_thread::yield();
  // Copying the replay and joining the live channels must look like one step to the producer: a
  // piece falling between the two would be missing, and a piece landing in both would arrive
  // twice.
  terminal_send_replay(*tab, {"late", emitter}, kReplayLimit, "bob");
  // Joining first means every piece has been delivered before the received text is read.
  producer.join();

  std::string got = emitter->received("late");
  ASSERT_TRUE(got.starts_with(kClearSequence));
  EXPECT_EQ(got.substr(kClearSequence.size()), all);
}

TEST(TabClients, HiddenTabOutputReachesOldAndNewChannelsOnce) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto tab = new_tab();
  terminal_send_replay(*tab, {"old", emitter}, 0, "alice");
  tab->visible.store(false);
  terminal_deliver_output(*tab, "ab");
  // While the tab is hidden, the attached channel has only the clear sequence from its own attach;
  // "ab" is held back.
  EXPECT_EQ(emitter->received("old"), kClearSequence);

  // The held bytes are in the replay: the new channel gets them from there,
  // the old one from the flush, and neither again later.
  terminal_send_replay(*tab, {"new", emitter}, kReplayLimit, "bob");
  terminal_deliver_output(*tab, "cd");
  tab->visible.store(true);
  terminal_deliver_output(*tab, "ef");
  // The new channel had "ab" from its replay, so of the remaining output it may get only "cdef".
  // Sending it everything that was held would give "ababcdef".
  EXPECT_EQ(emitter->received("old"), std::string(kClearSequence) + "abcdef");
  EXPECT_EQ(emitter->received("new"), std::string(kClearSequence) + "abcdef");

  tab->visible.store(false);
  // One byte over the limit forces the held output out although the tab is still hidden, so a
  // hidden tab cannot pile up output without bound. The 6 in the expected size is the earlier
  // "abcdef".
  terminal_deliver_output(*tab, std::string(kHeldOutputMax + 1, 'x'));
  EXPECT_EQ(emitter->received("old").size(), kClearSequence.size() + 6 + kHeldOutputMax + 1);
}

TEST(TerminalEventSink, ReportsBecomeEventsAndExitStartsTheLinkWatch) {
  auto emitter = std::make_shared<RecordingEmitter>();
  AppHandle app{"/tmp", emitter, {}};
  std::vector<std::string> watched;
  auto watch = [&](const std::string& tab) { watched.push_back(tab); };

  // With no watch callback the exit must still become an event; there is just nothing to call.
  AppTerminalSink unwatched(app, nullptr);
  unwatched.on_exit("t1", std::nullopt);
  EXPECT_TRUE(watched.empty());

  AppTerminalSink sink(app, watch);
  sink.on_exit("t2", -1);
  sink.on_throttled("t2", 4194305);
  sink.on_throttled("t2", 4194400);
  // Only the exit of t2 starts the watch. The two throttle reports that follow leave the list
  // alone.
  EXPECT_EQ(watched, std::vector<std::string>{"t2"});

  const auto events = emitter->events();
  // Two exits and two throttles: the sink turns each report into its own event and merges none, so
  // announcing a pause just once is up to the pump.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, kTerminalExitEvent);
  // A missing exit code is written as null and stays distinct from -1, which is passed on as a
  // number.
  EXPECT_EQ(json_dump(events[0].value), R"({"exitCode":null,"tabId":"t1"})");
  EXPECT_EQ(json_dump(events[1].value), R"({"exitCode":-1,"tabId":"t2"})");
  EXPECT_EQ(events[2].target, kTerminalThrottledEvent);
  EXPECT_EQ(json_dump(events[2].value), R"({"inflightBytes":4194305,"tabId":"t2"})");
  EXPECT_EQ(events[3].value["inflightBytes"], 4194400u);
}

using test::ScriptedShell;

// Counts exits and keeps every throttle value instead of setting flags, so a report made twice
// fails the test.
struct CountingSink final : TerminalEventSink {
  void on_exit(const std::string&, std::optional<std::int32_t> code) override {
    ++exits;
    last_code = code;
  }
  void on_throttled(const std::string&, std::uint64_t inflight) override { throttles.push_back(inflight); }
  int exits = 0;
  std::vector<std::uint64_t> throttles;
  std::optional<std::int32_t> last_code;
};

ShellEvent output(std::string bytes) { return {ShellEvent::Kind::Output, std::move(bytes), {}, {}}; }

TEST(OutputPump, AnswersCursorQueryAndReportsExitOnce) {
  asio::io_context io;
  auto emitter = std::make_shared<RecordingEmitter>();
  auto tab = new_tab();
  terminal_send_replay(*tab, {"c", emitter}, 0, "alice");
  auto shell = std::make_shared<ScriptedShell>(io.get_executor());
  // The third field of an exit event is the shell's exit code. The query sits at the end of the
  // first chunk, so the answer has to reflect the "ab" before it.
  shell->script = {output("ab\x1b[6n"), output("cd"), {ShellEvent::Kind::Exit, {}, 3u, {}}};
  auto sink = std::make_shared<CountingSink>();
  asio::co_spawn(io, terminal_output_pump(tab, shell, sink), asio::detached);
  // Returns only when the context has no work left, so getting past this line also shows that the
  // pump ended on the exit event.
  io.run();

  // After "ab" the cursor is at row 0, column 2, which the reply gives counted from one as 1;3.
  // The reply is typed into the shell, while browsers still receive the query bytes unchanged.
  EXPECT_EQ(shell->typed, "\x1b[1;3R");
  EXPECT_EQ(emitter->received("c"), std::string(kClearSequence) + "ab\x1b[6ncd");
  EXPECT_TRUE(tab->exited.load());
  EXPECT_EQ(sink->exits, 1);
  EXPECT_EQ(sink->last_code, 3);
  EXPECT_EQ(tab->inflight.load(), 0u);
}

TEST(OutputPump, ReadsNothingWhileABrowserIsTooFarBehindAndAnnouncesThePauseOnce) {
  asio::io_context io;
  auto emitter = std::make_shared<RecordingEmitter>();
  auto tab = new_tab();
  terminal_send_replay(*tab, {"slow", emitter}, 0, "alice");
  terminal_send_replay(*tab, {"fast", emitter}, 0, "bob");
  // Just one of two channels is over the limit, by a single byte. That is enough to stop reading,
  // however quickly the other one keeps up.
  emitter->set_unsent("slow", kPauseAbove + 1);
  auto shell = std::make_shared<ScriptedShell>(io.get_executor());
  shell->script = {output("one"), output("two")};
  auto sink = std::make_shared<CountingSink>();
  asio::co_spawn(io, terminal_output_pump(tab, shell, sink), asio::detached);

  // The pump is waiting and would keep run() from returning, so the context runs for a limited
  // time only.
  io.run_for(std::chrono::milliseconds(60));
  EXPECT_EQ(shell->script.size(), 2u);  // the shell was not read at all
  EXPECT_EQ(emitter->received("fast"), kClearSequence);
  EXPECT_EQ(tab->inflight.load(), kPauseAbove + 1);

  // Exactly kPauseAbove is no longer too far behind: the pause applies strictly above it.
  emitter->set_unsent("slow", kPauseAbove);
  // Gives the pump up to 100 turns of 10 ms to resume, and leaves as soon as both chunks have been
  // read.
  for (int i = 0; i < 100 && !shell->script.empty(); ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(emitter->received("fast"), std::string(kClearSequence) + "onetwo");
  EXPECT_EQ(emitter->received("slow"), std::string(kClearSequence) + "onetwo");
  EXPECT_EQ(sink->throttles, std::vector<std::uint64_t>{kPauseAbove + 1});
  // With no exit event in the script, the pump ends only through the stop signal. Once it is
  // raised, run() can finish the remaining work and return; restart() covers a context that has
  // already stopped.
  tab->stop->raise();
  io.restart();
  io.run();
}

// A chunk that cannot be delivered is no end of the shell: what it says next
// still arrives, and the tab is not marked exited.
TEST(OutputPump, AFailedDeliveryLosesOnlyItsChunk) {
  asio::io_context io;
  auto emitter = std::make_shared<RecordingEmitter>();
  auto tab = new_tab();
  terminal_send_replay(*tab, {"c", emitter}, 0, "alice");
  // The emitter fails on this one chunk, placed between two good ones, so the test sees both what
  // was sent before the failure and what comes after it.
  emitter->refuse("two");
  auto shell = std::make_shared<ScriptedShell>(io.get_executor());
  shell->script = {output("one"), output("two"), output("three")};
  auto sink = std::make_shared<CountingSink>();
  asio::co_spawn(io, terminal_output_pump(tab, shell, sink), asio::detached);
  io.run_for(std::chrono::milliseconds(50));

  EXPECT_EQ(emitter->received("c"), std::string(kClearSequence) + "onethree");
  EXPECT_TRUE(shell->script.empty());
  EXPECT_FALSE(tab->exited.load());
  EXPECT_EQ(sink->exits, 0);
  tab->stop->raise();
  io.restart();
  io.run();
}

TEST(OutputPump, StoppedTabEndsQuietlyWhileShellIsIdle) {
  asio::io_context io;
  auto tab = new_tab();
  auto shell = std::make_shared<ScriptedShell>(io.get_executor());
  shell->script = {output("x")};
  auto sink = std::make_shared<CountingSink>();
  bool ended = false;
  // The completion handler runs when the coroutine finishes, so `ended` tells a pump still waiting
  // for the shell from one that has returned.
  asio::co_spawn(io, terminal_output_pump(tab, shell, sink), [&](std::exception_ptr) { ended = true; });
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended);
  tab->stop->raise();
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(sink->exits, 0);
  // Asking for more bytes than the history holds gives what there is.
  EXPECT_EQ(terminal_replay_tail(*tab, 10), "x");
}

TEST(OutputPump, HiddenTabSendsHeldOutputWhileTheShellIsQuiet) {
  asio::io_context io;
  auto emitter = std::make_shared<RecordingEmitter>();
  auto tab = new_tab();
  terminal_send_replay(*tab, {"c", emitter}, 0, "alice");
  tab->visible.store(false);
  auto shell = std::make_shared<ScriptedShell>(io.get_executor());
  shell->script = {output("held")};
  // Runs the pump without a sink. The script holds a single chunk, so no later output can push the
  // held bytes out: the pump has to send them itself.
  asio::co_spawn(io, terminal_output_pump(tab, shell, nullptr), asio::detached);
  // Waits up to 200 turns of 10 ms and stops once anything beyond the clear sequence has arrived.
  for (int i = 0; i < 200 && emitter->received("c").size() <= kClearSequence.size(); ++i) {
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(emitter->received("c"), std::string(kClearSequence) + "held");
  tab->stop->raise();
  io.restart();
  io.run();
}


// Reads a whole file, or "" when it cannot be read.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OutputPump, RecordsTheShellsOutputOnlyIntoTheCurrentRecording) {
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("pelorix-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The second recording opens a file that already has content, which must be kept and added to.
    std::ofstream(dir / "second") << "old;";
  }
  auto tab = new_tab();
  terminal_record_install(*tab, TabRecording::open((dir / "first").string(), "r1"));
  // Both delivery calls feed the replay, but only this one feeds the recording, which is how the
  // banner below stays out of the file.
  terminal_deliver_shell_output(*tab, "one;");
  terminal_deliver_output(*tab, "[banner]");  // the server's, not the shell's

  // Installing a second recording replaces the first, so output from here on goes to the second
  // file alone.
  terminal_record_install(*tab, TabRecording::open((dir / "second").string(), "r2"));
  terminal_deliver_shell_output(*tab, "two;");
  terminal_deliver_shell_output(*tab, "three");
  // Taking the recording detaches it from the tab and hands it to the caller, who then finishes
  // it. A second take finds nothing, and "four" reaches only the replay.
  auto second = terminal_record_take(*tab);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->row_id, "r2");
  // "two;" and "three" make 4 + 5 = 9 bytes; the 4 bytes of "old;" that were there before are not
  // counted.
  EXPECT_EQ(pelorix::test::run_async(second->finish()), 9u);  // what this recording wrote
  EXPECT_EQ(terminal_record_take(*tab), nullptr);
  terminal_deliver_shell_output(*tab, "four");

  EXPECT_EQ(file_text(dir / "second"), "old;two;three");
  // Created private: terminal output holds secrets.
  EXPECT_EQ(std::filesystem::status(dir / "first").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Nothing here can wait for the first recording to close, so the file is polled for up to about
  // a second.
  for (int i = 0; i < 200 && file_text(dir / "first") != "one;"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // closed without being waited for
  EXPECT_EQ(file_text(dir / "first"), "one;");
  EXPECT_EQ(terminal_replay_tail(*tab, 100), "one;[banner]two;threefour");
  std::filesystem::remove_all(dir);
}

TEST(OutputPump, AShellReplacedByAReconnectionEndsQuietly) {
  asio::io_context io;
  auto tab = new_tab();
  auto old_shell = std::make_shared<ScriptedShell>(io.get_executor());
  auto new_shell = std::make_shared<ScriptedShell>(io.get_executor());
  // Makes the old shell the tab's current one, so that the replacement below really takes its
  // place.
  tab->input.write([&](auto& in) { in = old_shell; });
  old_shell->script = {{ShellEvent::Kind::Exit, {}, std::nullopt, "lost"}};
  new_shell->script = {output("fresh"), {ShellEvent::Kind::Exit, {}, 5u, {}}};
  auto old_sink = std::make_shared<CountingSink>();
  auto new_sink = std::make_shared<CountingSink>();

  // The new shell takes over before the old pump sees its end.
  terminal_replace_shell(*tab, new_shell);
  asio::co_spawn(io, terminal_output_pump(tab, old_shell, old_sink), asio::detached);
  io.run();
  // The old shell's end must not mark the tab as exited, since the tab now belongs to the new
  // shell. An exit counts only when it comes from the current shell.
  EXPECT_EQ(old_sink->exits, 0);
  EXPECT_FALSE(tab->exited.load());

  asio::co_spawn(io, terminal_output_pump(tab, new_shell, new_sink), asio::detached);
  // The first run() ended for lack of work and left the context stopped; without restart() the
  // next run() would return at once and the new pump would never start.
  io.restart();
  io.run();
  EXPECT_EQ(new_sink->exits, 1);
  EXPECT_EQ(new_sink->last_code, 5);
  EXPECT_TRUE(tab->exited.load());
}

// What waits for a shell that reads nothing is bounded per tab, whoever
// writes: a write that would pass the bound is refused at once, with
// nothing written, and its room comes back as the writes under way end.
TEST(TabInput, WritesPastTheTabsBoundAreRefusedAtOnce) {
  asio::io_context io;
  auto tab = new_tab();
  auto shell = std::make_shared<ScriptedShell>(io.get_executor());
  // Writes stay unfinished until release_writes(), so their bytes keep counting against the tab's
  // bound.
  shell->hold_writes = true;
  terminal_replace_shell(*tab, shell);
  struct Outcome {
    bool done = false;
    std::optional<ErrorKind> error;
  };
  // The coroutines refer to this lambda's captures and to the outcomes, so both must outlive every
  // write. They are locals of the test, which lets all writes end before it returns.
  auto write = [&](std::size_t n, Outcome& out) -> awaitable<void> {
    try {
      auto writing = terminal_write_input(*tab, std::string(n, 'x'));  // named first (see runtime.hpp)
      co_await std::move(writing);
    } catch (const AppError& e) {
      out.error = e.kind();
    }
    out.done = true;
  };
  // 10 MiB fits once but not twice: the first write is admitted, the second would bring the total
  // to 20 MiB and is refused, and 100 bytes more still fit beside the first.
  const std::size_t big = 10u << 20;
  Outcome first, second, small, too_big;
  asio::co_spawn(io, write(big, first), asio::detached);
  asio::co_spawn(io, write(big, second), asio::detached);
  asio::co_spawn(io, write(100, small), asio::detached);
  asio::co_spawn(io, write(kTabInputMax + 1, too_big), asio::detached);
  // poll() runs what is ready and returns without waiting for the held writes. The refused ones
  // must already be done by then, which is what "at once" means here.
  io.poll();
  EXPECT_FALSE(first.done);
  EXPECT_FALSE(small.done);
  EXPECT_TRUE(second.done && second.error == ErrorKind::BadParam);
  EXPECT_TRUE(too_big.done && too_big.error == ErrorKind::BadParam);
  // Only admitted writes are counted: 10,485,760 + 100 bytes. A refused write must leave no trace
  // in the count, or its room would never come back.
  EXPECT_EQ(tab->input_pending.load(), big + 100);

  shell->release_writes();
  io.poll();
  EXPECT_TRUE(first.done && !first.error);
  EXPECT_TRUE(small.done && !small.error);
  EXPECT_EQ(shell->typed.size(), big + 100);
  EXPECT_EQ(tab->input_pending.load(), 0u);
}

}  // namespace
}  // namespace pelorix::terminal

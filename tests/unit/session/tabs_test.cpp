// The registry's tabs: every kind of tab enters through one registration,
// a session lists its tabs in the order they were opened, closing ends the
// shell and takes the tab out, and the link watch of the start-up services
// ends with them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "base/event_names.hpp"
#include "session/close_tab.hpp"
#include "session/link_watch.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session_fixture.hpp"
#include "support/recording_emitter.hpp"
#include "support/scripted_shell.hpp"

namespace pelorix::session {
namespace {

// Shells of SSH sessions that end at once.
std::shared_ptr<test::ScriptedShell> ssh_shell() {
  auto shell = std::make_shared<test::ScriptedShell>();
  shell->kind_name = AssetKind::Ssh;
  return shell;
}


using test::RecordingEmitter;

// A bare registry without store or vault, enough for the tests that only move tabs and sessions
// about.
struct Registry {
  SessionRegistry reg;
  // Puts the session in directly, with no asset and no transport, so no connection is made and no
  // audit row is written.
  std::shared_ptr<Session> add_session(const std::string& id, AssetKind kind = AssetKind::Ssh) {
    auto s = std::make_shared<Session>(id, "n", kind, std::nullopt, nullptr, 0, 0);
    reg.sessions.put(id, s);
    return s;
  }
  // Creates the tab and registers it in one step. Without a shell the tab has a null input, and
  // the default join also marks the session connected and clears its idle time.
  std::shared_ptr<terminal::TerminalTab> add_tab(const std::string& id, const std::string& session_id,
                                                 std::shared_ptr<ShellHandle> shell = nullptr,
                                                 TabJoin join = TabJoin::MarkConnected) {
    auto tab = terminal::TerminalTab::create(id, session_id, 80, 24, 0);
    session_register_tab(reg, tab, std::move(shell), join);
    return tab;
  }
};

TEST(SessionTabs, ASessionListsItsOwnTabsInTheOrderTheyWereOpened) {
  Registry r;
  auto a = r.add_session("S-a");
  auto b = r.add_session("S-b");
  // Interleaved, so neither id order nor hash order gives the answer.
  for (const char* id : {"T5", "T1", "T9", "T3"}) r.add_tab(id, "S-a");
  for (const char* id : {"T4", "T0"}) r.add_tab(id, "S-b");
  // Joins S-a after the tabs of S-b, and must still come last in the list of S-a.
  r.add_tab("T2", "S-a");

  const std::vector<std::string> of_a{"T5", "T1", "T9", "T3", "T2"};
  EXPECT_EQ(r.reg.tabs.ids_of("S-a"), of_a);
  EXPECT_EQ(r.reg.tabs.ids_of("S-b"), (std::vector<std::string>{"T4", "T0"}));
  EXPECT_EQ(session_info_json(r.reg, *a)["tabs"], json(of_a));
  // ids_of, of_session and the session's JSON are three views of one order, so all three are held
  // against the same list.
  std::vector<std::string> listed;
  for (const auto& tab : r.reg.tabs.of_session("S-a")) listed.push_back(tab->tab_id);
  EXPECT_EQ(listed, of_a);
  EXPECT_EQ(r.reg.tabs.size(), 7u);

  // A closed tab leaves a gap, not a new order.
  session_unregister_tab(r.reg, "T9", 1);
  // T9 was third of five; the four that remain keep their places relative to each other.
  EXPECT_EQ(r.reg.tabs.ids_of("S-a"), (std::vector<std::string>{"T5", "T1", "T3", "T2"}));
  json listing = json::parse(session_list_text(r.reg));
  // An empty listing would pass the loop below without a single check. The loop looks tabs up by
  // session id, so the order of the sessions is not pinned.
  ASSERT_EQ(listing.size(), 2u);
  for (const auto& info : listing)
    EXPECT_EQ(info["tabs"], json(r.reg.tabs.ids_of(info["id"].get<std::string>())));
}

TEST(SessionTabs, RegistrationGivesTheShellAndMarksTheSessionOnlyWhenAskedTo) {
  struct Case {
    TabJoin join;
    bool with_shell;
    SessionStatus status;
    std::optional<std::int64_t> idle;
  };
  // The join alone decides status and idle time; both rows of each join agree whether or not a
  // shell is given. KeepStatus leaves the Disconnected and the 5 set below untouched.
  const Case cases[] = {{TabJoin::MarkConnected, true, SessionStatus::Connected, std::nullopt},
                        {TabJoin::MarkConnected, false, SessionStatus::Connected, std::nullopt},
                        {TabJoin::KeepStatus, true, SessionStatus::Disconnected, 5},
                        {TabJoin::KeepStatus, false, SessionStatus::Disconnected, 5}};
  for (const auto& c : cases) {
    Registry r;
    auto s = r.add_session("S");
    s->set_status(SessionStatus::Disconnected);
    s->set_idle_since(5);
    auto shell = c.with_shell ? ssh_shell() : nullptr;
    auto tab = r.add_tab("T", "S", shell, c.join);
    const auto label = std::to_string(static_cast<int>(c.join)) + "/" + std::to_string(c.with_shell);
    EXPECT_EQ(s->status(), c.status) << label;
    EXPECT_EQ(s->idle_since(), c.idle) << label;
    // Compares pointers, so the tab must hold the same shell that was handed in, or null when
    // there was none.
    EXPECT_EQ(tab->input.read([](const auto& in) { return in; }), shell) << label;
    EXPECT_EQ(session_of_tab(r.reg, "T"), s) << label;
  }
}

TEST(SessionTabs, ClosingEndsTheShellOnceAndStampsTheLastTabsIdleTime) {
  Registry r;
  auto events = std::make_shared<RecordingEmitter>();
  auto s = r.add_session("S");
  auto first_shell = ssh_shell();
  // Has no shell and stays open while T1 is closed, so T1 is not the session's last tab and must
  // not start the idle time.
  auto line_tab = r.add_tab("T-line", "S", nullptr, TabJoin::KeepStatus);
  auto first = r.add_tab("T1", "S", first_shell);

  session_close_tab(r.reg, events.get(), first);
  EXPECT_EQ(first_shell->kills.load(), 1);
  EXPECT_TRUE(first->stop->raised());
  EXPECT_TRUE(first->exited.load());
  EXPECT_FALSE(r.reg.tabs.get("T1"));
  EXPECT_EQ(events->events_named(kTerminalControlEvent).size(), 1u);
  EXPECT_FALSE(s->idle_since());  // the line tab is still open
  // A write that already held the tab meets the ended shell, not a missing one.
  EXPECT_EQ(first->input.read([](const auto& in) { return in; }), first_shell);

  // Closing has to cope with a tab that has no shell. This is the last tab, so the session turns
  // idle; session_close_tab takes no time, so only the presence of a stamp is checked.
  session_close_tab(r.reg, events.get(), line_tab);
  EXPECT_TRUE(r.reg.tabs.ids_of("S").empty());
  EXPECT_TRUE(s->idle_since());
}

TEST(SessionTabs, ClosingASessionsTabsOrTheStuckOnesLeavesTheOthers) {
  Registry r;
  auto events = std::make_shared<RecordingEmitter>();
  r.add_session("S-a");
  r.add_session("S-b");
  // Keeps a share in each shell, so that its kill count can still be read after its tab has left
  // the registry.
  std::map<std::string, std::shared_ptr<test::ScriptedShell>> shells;
  for (const char* id : {"A1", "A2", "B1", "B2"}) {
    shells[id] = ssh_shell();
    r.add_tab(id, id[0] == 'A' ? "S-a" : "S-b", shells[id]);
  }
  r.add_tab("B-line", "S-b", nullptr, TabJoin::KeepStatus);

  session_close_tabs(r.reg, events.get(), "S-a");
  EXPECT_TRUE(r.reg.tabs.ids_of("S-a").empty());
  EXPECT_EQ(r.reg.tabs.ids_of("S-b"), (std::vector<std::string>{"B1", "B2", "B-line"}));

  // Only B2 is made to look stuck. B1 has a shell that is not waiting and B-line has none at all,
  // and both must stay.
  shells["B2"]->waiting = true;
  session_close_tabs_with_stuck_input(r.reg, events.get());
  EXPECT_EQ(r.reg.tabs.ids_of("S-b"), (std::vector<std::string>{"B1", "B-line"}));
  // A1 and A2 die with their session and B2 as stuck, once each; B1 is not killed. An exact 1 also
  // shows that the second call did not reach the tabs already closed.
  for (const auto& [id, shell] : shells) EXPECT_EQ(shell->kills.load(), id == "B1" ? 0 : 1) << id;
}

using SessionServicesTest = testing::SessionTest;

TEST_F(SessionServicesTest, TheLinkWatchEndsWithTheServices) {
  // The test owns this context, so work given to its executor runs only inside the run calls
  // below.
  asio::io_context io;
  auto events = std::make_shared<RecordingEmitter>();
  // Connected, of a kind that reconnects, and its link gone (no transport).
  auto s = std::make_shared<Session>("S", "n", AssetKind::Ssh, std::nullopt, nullptr, 0, 0);
  registry->sessions.put("S", s);
  session_register_tab(*registry, terminal::TerminalTab::create("T", "S", 80, 24, 0), nullptr, TabJoin::KeepStatus);

  auto services = session_services_make({"/tmp", events, io.get_executor()}, deps());
  // A copy of the callable, so it can still be called after the services are gone.
  auto watch = services->link_watch;
  watch("T");
  io.run();
  EXPECT_EQ(s->status(), SessionStatus::Disconnected);
  EXPECT_EQ(events->events_named(kSessionStatusEvent).size(), 1u);

  // Set back to connected, so that a watch still at work would have a change to make and a second
  // event to send.
  s->set_status(SessionStatus::Connected);
  services.reset();
  watch("T");
  // run() has returned for want of work, which leaves the context stopped. Without restart the
  // next run would return at once, and the checks below would hold even if the watch had queued
  // something.
  io.restart();
  io.run();
  EXPECT_EQ(s->status(), SessionStatus::Connected);
  EXPECT_EQ(events->events_named(kSessionStatusEvent).size(), 1u);
}

}  // namespace
}  // namespace pelorix::session

// Opening sessions for assets (the local kind; SSH is covered end to end),
// joining a live one, the audit row, and the registry's lookups.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.hpp"
#include "session/open_session.hpp"
#include "session_fixture.hpp"
#include "store/audit.hpp"

namespace pelorix::session {
namespace {

using testing::run;
using testing::run_error;

class OpenSessionTest : public testing::SessionTest {
 protected:
  // Runs the coroutine to its end, so the caller gets a finished session or the exception.
  std::shared_ptr<Session> open(const store::AssetRow& a, bool accept = false) {
    return run(open_session_for_asset(deps(), a, accept));
  }
  std::vector<store::AuditRow> audit() {
    return pool().with([](store::Connection& c) { return store::store_query_audit(c, {}, 100, 0); });
  }
};

TEST_F(OpenSessionTest, ALocalAssetOpensRegistersAndAuditsOnce) {
  auto a = asset("local", R"({"encoding":"big5"})");
  auto s = open(a);
  EXPECT_EQ(s->id.size(), 26u);
  EXPECT_EQ(s->kind, AssetKind::Local);
  EXPECT_EQ(s->name, a.name);
  EXPECT_EQ(s->asset_id, a.id);
  EXPECT_EQ(s->status(), SessionStatus::Connected);
  // The asset's big5 option reaches the session as the number 3.
  EXPECT_EQ(s->encoding, 3);
  EXPECT_EQ(s->transport()->kind(), AssetKind::Local);
  // Compares pointers: the registry must hold this very session, not an equal one.
  EXPECT_EQ(session_get(*registry, s->id), s);

  auto rows = audit();
  // Must stop the test on a mismatch, because rows[0] is read below.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "connect");
  EXPECT_EQ(rows[0].source, "user");
  EXPECT_EQ(rows[0].session_id, s->id);
  EXPECT_EQ(rows[0].asset_id, a.id);
  EXPECT_EQ(rows[0].payload_json, R"({"asset":"资产 local","kind":"local"})");

  auto info = session_info_json(*registry, *s);
  // Opening a session registers no tab; tabs come in later through session_register_tab.
  EXPECT_EQ(info["tabs"], json::array());
  EXPECT_EQ(info["status"], "connected");
}

TEST_F(OpenSessionTest, OnlyALiveSessionIsJoined) {
  auto a = asset("local");
  auto first = open(a);
  struct Case {
    SessionStatus status;
    bool joined;
  };
  // The three live states come first. Each round sets the state on the first session and opens the
  // same asset again, so only that state decides between joining and a new session.
  const Case cases[] = {{SessionStatus::Connecting, true},
                        {SessionStatus::Reconnecting, true},
                        {SessionStatus::Connected, true},
                        {SessionStatus::Failed, false},
                        {SessionStatus::Disconnected, false}};
  for (const auto& c : cases) {
    first->set_status(c.status);
    auto again = open(a, true);
    EXPECT_EQ(again == first, c.joined) << session_status_text(c.status);
    // The new session is connected and belongs to the same asset. Left in the registry after the
    // Failed round, it could be joined in the Disconnected round, and the third audit row would be
    // missing.
    if (!c.joined) registry->sessions.take(again->id);
  }
  // Two refusals made two new sessions; joins wrote nothing.
  EXPECT_EQ(audit().size(), 3u);
  EXPECT_EQ(registry->sessions.size(), 1u);
}

TEST_F(OpenSessionTest, KindsWithoutSessionsRegisterNothing) {
  struct Case {
    const char* kind;
    ErrorKind error;
    const char* text;
  };
  // The upper-case SSH shows that kinds are matched by exact case.
  const Case cases[] = {{"mysql", ErrorKind::BadParam, "资产类型 mysql 不支持会话"},
                        {"SSH", ErrorKind::BadParam, "资产类型 SSH 不支持会话"}};
  for (const auto& c : cases) {
    auto a = asset(c.kind);
    // With a host set, a missing host cannot be what causes the refusal.
    a.host = "h";
    auto e = run_error(open_session_for_asset(deps(), a, false));
    EXPECT_EQ(e.kind(), c.error) << c.kind;
    EXPECT_EQ(e.text(), c.text);
  }
  // This asset has no host. A docker asset fails with the SSH text, so it gets past the kind check
  // and shares the SSH host check.
  auto docker = asset("docker");
  EXPECT_EQ(run_error(open_session_for_asset(deps(), docker, false)).text(), "SSH 资产缺少 host");
  auto winrm = asset("winrm");
  EXPECT_EQ(run_error(open_session_for_asset(deps(), winrm, false)).text(), "WinRM 资产缺少 host");
  EXPECT_EQ(registry->sessions.size(), 0u);
  EXPECT_TRUE(audit().empty());
}

TEST_F(OpenSessionTest, TheInitialCommandRunsOnlyAsAStringAndNeverFailsTheOpen) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("pelorix-init-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto mark = (dir / "ran").string();

  auto number = asset("local", R"({"initialCommand":5})");
  // asset() derives the id from the kind, so both assets here would be A-local, and the second
  // open could join the first session instead of starting its own.
  number.id = "A-number";
  open(number);

  // The touch comes before exit 3, so the file proves that the command ran, and the exit code then
  // makes it fail. The open must still return a connected session.
  auto failing = asset("local", R"({"initialCommand":"touch ')" + mark + R"('; exit 3"})");
  failing.id = "A-failing";
  auto s = open(failing);
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_EQ(session_get(*registry, s->id)->status(), SessionStatus::Connected);
  std::filesystem::remove_all(dir);
}

TEST_F(OpenSessionTest, LookupsNameWhatIsMissing) {
  auto s = open(asset("local"));
  // A tab whose session has left the registry.
  session_register_tab(*registry, terminal::TerminalTab::create("T1", "GONE", 80, 24, 0), nullptr,
                       TabJoin::KeepStatus);
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // session_of_tab can fail in two ways, and the text tells them apart: T0 has no owning session
  // on record, while T1 has an owner, GONE, that is not registered.
  const std::vector<Case> cases = {
      {[&] { session_get(*registry, s->id + "x"); }, "会话 " + s->id + "x"},
      {[&] { session_get_tab(*registry, "T0"); }, "终端标签 T0"},
      {[&] { session_of_tab(*registry, "T0"); }, "标签 T0 无所属会话"},
      {[&] { session_of_tab(*registry, "T1"); }, "会话 GONE"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::NotFound);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

TEST_F(OpenSessionTest, TabsJoinAndLeaveTheirSessionTogether) {
  auto s = open(asset("local"));
  auto tab = terminal::TerminalTab::create("T9", s->id, 80, 24, 0);
  auto other = terminal::TerminalTab::create("T8", s->id, 80, 24, 0);
  // An idle time and a disconnected status are set first, so that registering with MarkConnected
  // has both to change.
  s->set_idle_since(5);
  s->set_status(SessionStatus::Disconnected);
  session_register_tab(*registry, tab, nullptr, TabJoin::MarkConnected);
  session_register_tab(*registry, other, nullptr, TabJoin::MarkConnected);
  EXPECT_EQ(session_of_tab(*registry, "T9"), s);
  // T9 was registered first and stays first, although T8 sorts before it.
  EXPECT_EQ(registry->tabs.ids_of(s->id), (std::vector<std::string>{"T9", "T8"}));
  EXPECT_EQ(s->status(), SessionStatus::Connected);
  EXPECT_FALSE(s->idle_since());

  // Idle only once its last tab is gone.
  session_unregister_tab(*registry, "T8", 66);
  EXPECT_FALSE(s->idle_since());
  session_unregister_tab(*registry, "T9", 77);
  EXPECT_TRUE(registry->tabs.ids_of(s->id).empty());
  // The stamp is the time passed with the last tab, 77; the 66 passed with T8 left no trace.
  EXPECT_EQ(s->idle_since(), 77);
  EXPECT_FALSE(registry->tabs.get("T9"));
  EXPECT_THROW(session_of_tab(*registry, "T9"), AppError);  // no owner is left either
}

}  // namespace
}  // namespace pelorix::session

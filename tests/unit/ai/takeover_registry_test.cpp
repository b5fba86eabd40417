// Who may end a takeover and which banners a tab sees: a replaced takeover
// neither removes its successor nor writes a second banner, and banners go
// into the tab's history and to its channels.
#include <gtest/gtest.h>

#include "ai/agent/takeover_registry.hpp"
#include "base/error.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::ai {
namespace {

class Collect final : public terminal::OutputChannel {
 public:
  void send_bytes(std::string bytes) override { got += bytes; }
  std::string got;
};

struct Fixture {
  session::SessionRegistry sessions;
  TakeoverRegistry reg;
  std::shared_ptr<terminal::TerminalTab> tab = terminal::TerminalTab::create("t1", "s1", 80, 24, 0);
  std::shared_ptr<Collect> out = std::make_shared<Collect>();
  Fixture() {
    session::session_register_tab(sessions, tab, nullptr, session::TabJoin::KeepStatus);
    tab->subscribers.write([&](auto& subs) { subs["c1"] = terminal::Subscriber{"desktop", out}; });
  }
};

TEST(TakeoverRegistry, ReplacedTakeoverEndsQuietly) {
  Fixture f;
  auto first = takeover_begin(f.reg, f.sessions, "t1");
  auto second = takeover_begin(f.reg, f.sessions, "t1");
  EXPECT_TRUE(first->raised());
  EXPECT_FALSE(second->raised());

  f.out->got.clear();
  takeover_finish(f.reg, f.sessions, "t1", first, "任务完成");
  EXPECT_EQ(f.out->got, "");
  ASSERT_TRUE(f.reg.lookup("t1"));
  EXPECT_EQ(*f.reg.lookup("t1"), second);

  takeover_finish(f.reg, f.sessions, "t1", second, "任务完成");
  EXPECT_TRUE(second->raised());
  EXPECT_FALSE(f.reg.lookup("t1"));
  EXPECT_EQ(f.out->got, "\r\n\x1b[43;30m[接管结束: 任务完成]\x1b[0m\r\n");
  // A second finish with the same token finds nothing and writes nothing.
  takeover_finish(f.reg, f.sessions, "t1", second, "任务完成");
  EXPECT_EQ(f.out->got, takeover_end_banner("任务完成"));
}

TEST(TakeoverRegistry, BannersEnterHistoryAndScreen) {
  Fixture f;
  takeover_begin(f.reg, f.sessions, "t1");
  EXPECT_EQ(f.out->got, kTakeoverStartBanner);
  EXPECT_EQ(kTakeoverStartBanner.size(), 73u);
  EXPECT_NE(terminal::terminal_screen_text_read(*f.tab).find("AI 正在操作此终端"), std::string::npos);
  EXPECT_EQ(terminal::terminal_replay_tail(*f.tab, 1 << 20), kTakeoverStartBanner);
}

TEST(TakeoverRegistry, MissingTab) {
  Fixture f;
  EXPECT_THROW(takeover_begin(f.reg, f.sessions, "nope"), AppError);
  EXPECT_FALSE(f.reg.lookup("nope"));
  takeover_announce(f.sessions, "nope", "x");  // skipped without error
}

}  // namespace
}  // namespace pelorix::ai

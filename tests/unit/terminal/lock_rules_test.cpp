// A tab's lock rules hold in debug builds: a `*_locked` call without its
// lock, or a guard reached again from inside itself, aborts.
#include <gtest/gtest.h>

#include <mutex>

#include "terminal/output_pump.hpp"
#include "terminal/terminal_tab.hpp"
#include "skip_in_release.hpp"

namespace pelorix::terminal {
namespace {

TEST(TabLockRulesDeathTest, LockedCallWithoutTheOutputLockAborts) {
  SKIP_IN_RELEASE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tab = TerminalTab::create("tab-1", "sess-1", 80, 24, 0);
  tab->held_output = "held";
  EXPECT_DEATH(terminal_flush_held_locked(*tab), "output_mu.held");
  {
    std::lock_guard lock(tab->output_mu);
    terminal_flush_held_locked(*tab);
  }
  EXPECT_TRUE(tab->held_output.empty());
}

TEST(TabLockRulesDeathTest, GuardReachedFromInsideItselfAborts) {
  SKIP_IN_RELEASE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tab = TerminalTab::create("tab-1", "sess-1", 80, 24, 0);
  EXPECT_DEATH(tab->replay.write([&](ReplayBuffer&) { return tab->replay.read([](const ReplayBuffer&) { return 0; }); }),
               "already holds");
  EXPECT_DEATH(tab->controller.write([&](auto&) { return tab->controller.read([](const auto&) { return 0; }); }),
               "holds for writing");
}

}  // namespace
}  // namespace pelorix::terminal

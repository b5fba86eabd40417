// Skipping ahead in a flooded screen backlog: the kept text starts where
// the screen model can pick it up, never inside a character or a sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/screen_feed.hpp"

namespace pelorix::terminal {
namespace {

TEST(ScreenBacklog, SkipAheadStartsAtALineAnEscapeOrACharacter) {
  const std::string wide = "中";  // three bytes
  std::string wides;
  // Wide characters around the cut, so a byte count alone lands inside one.
  for (std::size_t i = 0; i < kScreenBacklogKeep / 3 + 2; ++i) wides += wide;
  struct Case {
    const char* name;
    std::string newest;
    std::string kept_prefix, kept_suffix;
  };
  const std::vector<Case> cases = {
      {"after the first line feed in reach", "old\x1b[1m\r\nnew\r\nnewest", "new\r\n", "newest"},
      {"at an escape when no line ends", "\x1b[31m" + std::string(100, 'y'), "\x1b[31m", "yyy"},
      {"at a whole character otherwise", "???", wide, "???"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(kScreenBacklogMax, 'x') + wides + c.newest;
    screen_backlog_skip_ahead(text);
    EXPECT_LE(text.size(), kScreenBacklogKeep) << c.name;
    EXPECT_TRUE(text.starts_with(c.kept_prefix)) << c.name << ": " << text.substr(0, 20);
    EXPECT_TRUE(text.ends_with(c.kept_suffix)) << c.name;
  }
}

}  // namespace
}  // namespace pelorix::terminal

// Key names and the `<name>` token scan of typed AI keystrokes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/keys.hpp"

namespace pelorix::terminal {
namespace {

TEST(KeySequence, EveryNamedKey) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"enter", "\r"}, {"return", "\r"}, {"lf", "\n"}, {"linefeed", "\n"}, {"tab", "\t"},
      {"shift+tab", "\x1b[Z"}, {"backtab", "\x1b[Z"}, {"esc", "\x1b"}, {"escape", "\x1b"},
      {"space", " "}, {"backspace", "\x7f"}, {"del", "\x1b[3~"}, {"delete", "\x1b[3~"},
      {"insert", "\x1b[2~"}, {"home", "\x1b[H"}, {"end", "\x1b[F"}, {"pageup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"}, {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"},
      {"left", "\x1b[D"}, {"f1", "\x1bOP"}, {"f2", "\x1bOQ"}, {"f3", "\x1bOR"}, {"f4", "\x1bOS"},
      {"f5", "\x1b[15~"}, {"f6", "\x1b[17~"}, {"f7", "\x1b[18~"}, {"f8", "\x1b[19~"},
      {"f9", "\x1b[20~"}, {"f10", "\x1b[21~"}, {"f11", "\x1b[23~"}, {"f12", "\x1b[24~"},
      {"ctrl+@", std::string(1, '\0')}, {"ctrl+space", std::string(1, '\0')},
      {"ctrl+\\", "\x1c"}, {"ctrl+]", "\x1d"}, {"ctrl+^", "\x1e"}, {"ctrl+_", "\x1f"},
  };
  for (const auto& [name, bytes] : table) EXPECT_EQ(key_sequence(name), bytes) << name;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string name = std::string("ctrl+") + letter;
    EXPECT_EQ(key_sequence(name), std::string(1, static_cast<char>(letter - 'a' + 1))) << name;
  }
}

TEST(KeySequence, NamesAreTrimmedAndCaseFolded) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Enter", "\r"}, {" enter ", "\r"}, {"ENTER", "\r"}, {"CTRL+C", "\x03"},
      {"\t\n up \r", "\x1b[A"}, {"\u3000tab\u00a0", "\t"}, {"Shift+Tab", "\x1b[Z"},
  };
  for (const auto& [name, bytes] : table) EXPECT_EQ(key_sequence(name), bytes) << name;
}

TEST(KeySequence, UnknownNames) {
  for (const char* name : {"", "   ", "pgup", "pgdn", "page_up", "f13", "f0", "ctrl-c", "ctrl+[", "alt+x",
                           "ctrl+1", "ctrl+", "ctrl+ab", "b", "enter2", "ｅnter"}) {
    EXPECT_EQ(key_sequence(name), std::nullopt) << name;
  }
}

TEST(KeysToBytes, TokenScanRules) {
  struct Case {
    std::string text;
    bool enter;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"ls -la<enter>", false, "ls -la\r"},
      {"ls -la", true, "ls -la\r"},
      {"<CTRL+C>", false, "\x03"},
      {"< enter >", false, "\r"},
      {"a<b>c", false, "a<b>c"},
      {"<>", false, "<>"},
      {"<f13>", false, "<f13>"},
      {"<<enter>", false, "<<enter>"},
      {"1 < 2 <enter>", false, "1 < 2 <enter>"},
      {"echo hi > out.txt<enter>", false, "echo hi > out.txt<enter>"},
      {"echo hi > out.txt", true, "echo hi > out.txt\r"},
      {"<up><up><enter>", false, "\x1b[A\x1b[A\r"},
      {"<tab><ctrl+i>", false, "\t\t"},
      {"<backspace><ctrl+h>", false, "\x7f\x08"},
      {"", false, ""},
      {"", true, "\r"},
      {"中文<enter>", false, "中文\r"},
      {"<x>y<esc>z", true, "<x>y\x1bz\r"},
      {"a<enter", false, "a<enter"},
      {"a>b<enter>", false, "a>b<enter>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_keys_to_bytes(c.text, c.enter), c.bytes) << c.text << " enter=" << c.enter;
  }
}

// What the shell's line editor runs: every key that runs the line ends one,
// Ctrl+C drops it, and keys that can change it beyond what was typed mark it.
TEST(TypedLines, KeysThatRunDropOrRewriteTheLine) {
  struct Line {
    const char* text;
    bool rewritten;
  };
  struct Case {
    const char* pending;
    const char* bytes;
    std::vector<Line> entered;
    const char* left;  // terminal_typed_after
  };
  const Case cases[] = {
      {"", "ls", {}, "ls"},
      {"rm -rf ", "/\r", {{"rm -rf /", false}}, ""},
      {"", "a\nb\x0f" "c", {{"a", false}, {"b", true}}, "\x01" "c"},
      {"ls", "\x03rm x\r", {{"rm x", false}}, ""},
      {"", "\x03", {}, ""},
      {"", "lsx\x7f\r", {{"ls", false}}, ""},
      {"", "\u4e2d\x7f" "a\r", {{"a", false}}, ""},
      {"", "ls\x15who\r", {{"who", false}}, ""},
      {"", "\x1b[A\r", {{" ", true}}, "\x01"},
      {"", "ls \x01rm -rf x\r", {{"ls  rm -rf x", true}}, "\x01"},
      {"", "x\t\r", {{"x ", true}}, "\x01"},
      {"", "\x19\r", {{" ", true}}, "\x01"},
      {"", "\x01\x15rm\r", {{" rm", true}}, "\x01"},
      {"", "\x1bOPls\r", {{" ls", true}}, "\x01"},
      {"", "\x0c" "ls\r", {{" ls", true}}, "\x01"},
      // Doubt lasts past Enter until a Ctrl+C.
      {"", "\x1b[A\rls\rwho", {{" ", true}, {"ls", true}}, "\x01who"},
      {"\x01", "ls\r", {{" ls", true}}, "\x01"},
      {"\x01", "\x03ls\r", {{"ls", false}}, ""},
      {"", "\x18\x05\x03ls\r", {{"ls", false}}, ""},
      // A line the shell may take as unfinished makes the next one its
      // continuation, which alone is not what runs.
      {"", "echo 'a\recho ' ; touch f ; ''\r", {{"echo 'a", false}, {"echo ' ; touch f ; ''", true}}, "\x01"},
      {"", "ls |\rgrep x\r\x03ls\r", {{"ls |", false}, {"grep x", true}, {"ls", false}}, ""},
      {"", "cat <<E\rls\r", {{"cat <<E", false}, {"ls", true}}, "\x01"},
      {"", "echo \"it's\" a\\\\ $'\\'' {x}\rls\r", {{"echo \"it's\" a\\\\ $'\\'' {x}", false}, {"ls", false}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pending) + "|" + c.bytes);
    auto got = terminal_entered_lines(c.pending, c.bytes);
    ASSERT_EQ(got.size(), c.entered.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.entered[i].text);
      EXPECT_EQ(got[i].rewritten, c.entered[i].rewritten);
    }
    EXPECT_EQ(terminal_typed_after(c.pending, c.bytes), c.left);
  }
}

TEST(TypedLines, OnlyTypingErasingDroppingAndEnterArePlainKeys) {
  for (const char* plain : {"", "ls -la\r", "a\x7f\x08\x15\x03\n", "\u4e2d\u6587 \u00a0~"})
    EXPECT_TRUE(terminal_plain_keys(plain)) << plain;
  for (const char* other : {"\t", "\x1b", "\x1b[A", "\x18\x05", "\x0f", "\x0c", "\x01", "\x16", "\xc2\x9b",
                            "\xff", "\x1bOP"})
    EXPECT_FALSE(terminal_plain_keys(other)) << other;
}

TEST(TypedLines, AnOverlongLineKeepsItsEndAndCountsAsRewritten) {
  std::string rm = std::string(70000, 'x') + " rm -rf /";
  std::string kept = terminal_typed_after("", rm);
  EXPECT_LT(kept.size(), rm.size());
  EXPECT_TRUE(kept.ends_with(" rm -rf /"));
  auto lines = terminal_entered_lines(kept, "\r");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].rewritten);
}

}  // namespace
}  // namespace pelorix::terminal

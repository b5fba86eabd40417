// TerminalTab: ingest with the cursor-position reply, screen snapshots,
// tail lines and broadcast to subscribers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "terminal/terminal_tab.hpp"

namespace pelorix::terminal {
namespace {

// The last argument is the output encoding, which the GBK test sets; the other tests keep the
// default of 0.
std::shared_ptr<TerminalTab> make_tab(std::uint16_t cols = 80, std::uint16_t rows = 24, std::uint8_t enc = 0) {
  return TerminalTab::create("tab-1", "sess-1", cols, rows, enc);
}

TEST(TerminalTab, NewTabSnapshot) {
  auto tab = make_tab(100, 30);
  auto snap = terminal_screen_snapshot(*tab);
  EXPECT_EQ(snap.text, "");
  EXPECT_TRUE(snap.lines.empty());
  EXPECT_EQ(snap.cursor_row, 0);
  EXPECT_EQ(snap.cursor_col, 0);
  EXPECT_EQ(snap.cols, 100);
  EXPECT_EQ(snap.rows, 30);
  EXPECT_FALSE(snap.alt_screen);
  // A tab that has had no output yet counts from about its creation, so the age is small instead
  // of the time since the clock's epoch.
  EXPECT_LT(snap.last_output_ms_ago, 60000u);
  EXPECT_EQ(tab->term, "xterm-256color");
  EXPECT_TRUE(tab->visible.load());
  EXPECT_FALSE(tab->exited.load());

  json j = screen_snapshot_to_json(snap);
  for (const char* key : {"text", "lines", "cursorRow", "cursorCol", "cols", "rows", "altScreen", "lastOutputMsAgo"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // Together with the key list this fixes the exact set of names: a key added or renamed fails the
  // test.
  EXPECT_EQ(j.size(), 8u);
}

TEST(TerminalTab, CursorPositionReply) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // One entry per chunk. The reply gives the cursor after the whole chunk: with two queries
    // around "xy" it is column 3, not the column 1 of the first query.
    std::vector<std::optional<std::string>> replies;
  };
  const std::vector<Case> cases = {
      {"query at the top-left", {"\x1b[6n"}, {"\x1b[1;1R"}},
      {"query after output", {"ab\r\ncde\x1b[6n"}, {"\x1b[2;4R"}},
      {"query after a cursor move", {"\x1b[5;10H\x1b[6n"}, {"\x1b[5;10R"}},
      {"two queries give one reply", {"\x1b[6nxy\x1b[6n"}, {"\x1b[1;3R"}},
      {"no query, no reply", {"hello"}, {std::nullopt}},
      {"split query gives none", {"\x1b[6", "n"}, {std::nullopt, std::nullopt}},
      {"one reply per chunk", {"\x1b[6n", "z\x1b[6n"}, {"\x1b[1;1R", "\x1b[1;2R"}},
  };
  for (const auto& c : cases) {
    auto tab = make_tab();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // All chunks of a case go to the same tab, so the cursor carries over: "z" in the second
      // chunk moves the answer from 1;1 to 1;2. A query split over two chunks is not put together.
      EXPECT_EQ(terminal_ingest_output(*tab, c.chunks[i]), c.replies[i]) << c.name << ", chunk " << i;
    }
  }
}

// The screen model lags behind a flooding shell and may skip part of the
// flood, but every read and every cursor answer sees all output before it.
TEST(TerminalTab, ScreenKeepsUpWithAFlood) {
  auto tab = make_tab(40, 5);
  auto flood = [&](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "行 " + std::to_string(i) + " \x1b[31mred\x1b[0m\r\n";
    // A flooding shell's chunks cut characters and sequences anywhere.
    for (std::size_t at = 0; at < out.size(); at += 4093) {
      EXPECT_EQ(terminal_ingest_output(*tab, std::string_view(out).substr(at, 4093)), std::nullopt);
    }
  };
  // A line has 19 bytes besides its number, so at least 20 in all, and this many lines come to
  // about three times kScreenBacklogMax or more. The backlog limit is therefore certain to be
  // passed.
  const int lines = static_cast<int>(3 * kScreenBacklogMax / 20);
  flood(0, lines);
  // The move goes to row 2, column 7, and "ab" advances it to column 9. A right answer shows that
  // nothing before the query is still waiting.
  EXPECT_EQ(terminal_ingest_output(*tab, "\x1b[2;7Hab\x1b[6n"), "\x1b[2;9R");
  flood(lines, 2 * lines);

  auto snap = terminal_screen_snapshot(*tab);
  std::vector<std::string> last;
  // The output ends with a line feed, so the last of the five rows is empty and the cursor stands
  // there. Only the last four lines remain above it, and the empty row is not listed.
  for (int i = 2 * lines - 4; i < 2 * lines; ++i) last.push_back("行 " + std::to_string(i) + " red");
  EXPECT_EQ(snap.lines, last);
  EXPECT_EQ(snap.cursor_row, 4);
  EXPECT_EQ(snap.cursor_col, 0);
}

// A shell that never pauses cannot hold a reader: each read feeds the model
// what had come before it and returns, whatever arrives meanwhile.
TEST(TerminalTab, ReadsReturnWhileAFloodKeepsComing) {
  auto tab = make_tab(80, 24);
  // Far faster than the model can follow: escapes on every line.
  auto chunk = [](int i) {
    std::string out;
    for (int j = 0; j < 200; ++j) out += "\x1b[32mlog\x1b[0m \x1b[1;31mERROR\x1b[0m " + std::to_string(i) + "\r\n";
    return out;
  };
  // Puts text on the screen before the thread starts, so that even the first read has something to
  // find.
  terminal_ingest_output(*tab, chunk(0));
  std::atomic<bool> stop{false};
  std::atomic<bool> gave_up{false};
  std::thread shell([&] {
    // If reads did wait for the flood to end, the test would hang forever. After 30 seconds the
    // writer stops by itself and records that it did, turning a hang into a failure.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 1; !stop.load(); ++i) {
      terminal_ingest_output(*tab, chunk(i));
      if (std::chrono::steady_clock::now() > give_up) {
        gave_up.store(true);
        break;
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    // EXPECT and not ASSERT: an early return would destroy a std::thread that is still joinable,
    // which terminates the program.
    EXPECT_FALSE(terminal_screen_snapshot(*tab).lines.empty());
    EXPECT_FALSE(terminal_screen_text_read(*tab).empty());
  }
  EXPECT_FALSE(gave_up.load()) << "the reads waited for the flood to end";
  stop.store(true);
  shell.join();
}

TEST(TerminalTab, ScreenTextRendering) {
  struct Case {
    const char* name;
    std::uint16_t cols, rows;
    std::string output;
    std::string text;
    std::uint16_t cursor_row, cursor_col;
  };
  // The cursor is checked apart from the text because trimming does not move it: "a" with three
  // line ends gives one line of text but cursor row 3. Columns count cells, so "中文x" ends at 2 + 2
  // + 1 = 5, while a combining mark takes no cell of its own.
  const std::vector<Case> cases = {
      {"trailing blanks dropped", 20, 5, "hello   \r\nworld", "hello\nworld", 1, 5},
      {"trailing empty rows dropped", 20, 5, "a\r\n\r\n\r\n", "a", 3, 0},
      {"empty rows inside kept", 20, 5, "a\r\n\r\nb", "a\n\nb", 2, 1},
      {"blank-only row inside kept empty", 20, 5, "a\r\n   \r\nb", "a\n\nb", 2, 1},
      {"wide characters", 20, 5, "中文x", "中文x", 0, 5},
      {"combining mark stays with its letter", 20, 5, "e\xCC\x81!", "e\xCC\x81!", 0, 2},
      {"erase display", 20, 5, "abc\x1b[2J\x1b[H", "", 0, 0},
      {"scrolled-off rows are gone", 20, 3, "1\r\n2\r\n3\r\n4", "2\n3\n4", 2, 1},
      {"long row continues on the next row", 5, 3, "abcdefg", "abcde\nfg", 1, 2},
      {"colours leave no trace", 20, 3, "\x1b[1;31mred\x1b[0m", "red", 0, 3},
  };
  for (const auto& c : cases) {
    auto tab = make_tab(c.cols, c.rows);
    terminal_ingest_output(*tab, c.output);
    auto snap = terminal_screen_snapshot(*tab);
    EXPECT_EQ(snap.text, c.text) << c.name;
    EXPECT_EQ(terminal_screen_text_read(*tab), c.text) << c.name;
    EXPECT_EQ(snap.cursor_row, c.cursor_row) << c.name;
    EXPECT_EQ(snap.cursor_col, c.cursor_col) << c.name;
  }
}

TEST(TerminalTab, SnapshotLinesSplitText) {
  auto tab = make_tab(20, 5);
  terminal_ingest_output(*tab, "one\r\n\r\nthree");
  EXPECT_EQ(terminal_screen_snapshot(*tab).lines, (std::vector<std::string>{"one", "", "three"}));
}

TEST(TerminalTab, AlternateScreen) {
  auto tab = make_tab(40, 10);
  terminal_ingest_output(*tab, "main prompt");
  terminal_ingest_output(*tab, "\x1b[?1049h");
  auto alt = terminal_screen_snapshot(*tab);
  EXPECT_TRUE(alt.alt_screen);
  EXPECT_EQ(alt.text, "");
  terminal_ingest_output(*tab, "\x1b[3;7Hfull screen");
  alt = terminal_screen_snapshot(*tab);
  // Row 3, column 7 leaves two empty rows and six blanks in front. The eleven characters then put
  // the cursor at 6 + 11 = 17.
  EXPECT_EQ(alt.text, "\n\n      full screen");
  EXPECT_EQ(alt.cursor_row, 2);
  EXPECT_EQ(alt.cursor_col, 17);
  terminal_ingest_output(*tab, "\x1b[?1049l");
  auto back = terminal_screen_snapshot(*tab);
  EXPECT_FALSE(back.alt_screen);
  // Leaving the alternate screen brings back both the earlier text and the cursor, at column 11
  // just after "main prompt".
  EXPECT_EQ(back.text, "main prompt");
  EXPECT_EQ(back.cursor_col, 11);
}

TEST(TerminalTab, GbkOutputDecodedOnScreenRawInReplay) {
  auto tab = make_tab(20, 3, kEncodingGbk);
  const std::string gbk = "\xD6\xD0\xCE\xC4\r\n";
  terminal_ingest_output(*tab, gbk.substr(0, 1));  // lead byte alone
  terminal_ingest_output(*tab, gbk.substr(1));
  EXPECT_EQ(terminal_screen_text_read(*tab), "中文");
  EXPECT_EQ(terminal_replay_tail(*tab, 100), gbk);
  // Tail history reads raw bytes as UTF-8: the GBK bytes are not characters there.
  auto lines = terminal_tail_lines(*tab, 100);
  ASSERT_FALSE(lines.empty());
  // The four GBK bytes are not valid UTF-8, so the history part shows replacement characters. The
  // last line comes from the screen, where the same bytes were decoded as GBK.
  EXPECT_NE(lines.front().find("\uFFFD"), std::string::npos);
  EXPECT_EQ(lines.back(), "中文");

  // The new encoding applies only to bytes that follow: the text on the screen stays, and 0x80 now
  // reads as the euro sign.
  terminal_set_encoding(*tab, kEncodingWindows1252);
  terminal_ingest_output(*tab, "\x80");
  EXPECT_EQ(terminal_screen_text_read(*tab), "中文\n€");
}

TEST(TerminalTab, SizeKeptAsGivenModelClamped) {
  auto tab = make_tab(65535, 0);
  EXPECT_EQ(tab->cols.load(), 65535);
  EXPECT_EQ(tab->rows.load(), 0);
  auto snap = terminal_screen_snapshot(*tab);
  // The tab keeps 65535 by 0 as given, but the snapshot reports the model's size, held to at most
  // 1024 columns and at least one row.
  EXPECT_EQ(snap.cols, 1024);
  EXPECT_EQ(snap.rows, 1);

  terminal_tab_resize(*tab, 30, 4);
  EXPECT_EQ(tab->cols.load(), 30);
  EXPECT_EQ(tab->rows.load(), 4);
  terminal_ingest_output(*tab, std::string(35, 'x'));
  snap = terminal_screen_snapshot(*tab);
  EXPECT_EQ(snap.cols, 30);
  EXPECT_EQ(snap.rows, 4);
  // 35 characters on 30 columns wrap into 30 and 5, so the resize reached the model and not just
  // the tab's own numbers.
  EXPECT_EQ(snap.lines, (std::vector<std::string>{std::string(30, 'x'), std::string(5, 'x')}));
}

TEST(TerminalTab, LastOutputInTheFutureReadsZero) {
  auto tab = make_tab();
  // Moves the last output one hour ahead, as a clock set back would. The age must read zero, not a
  // negative span turned into a huge number.
  tab->last_output_ms.store(tab->last_output_ms.load() + 3'600'000);
  EXPECT_EQ(terminal_screen_snapshot(*tab).last_output_ms_ago, 0u);
}

TEST(TerminalTab, TailLines) {
  // History "a\r\nb\r\n" gives a, b and the empty piece after the final line
  // feed; the screen then shows a, b.
  auto tab = make_tab(20, 5);
  terminal_ingest_output(*tab, "a\r\nb\r\n");
  const std::vector<std::string> all = {"a", "b", "", "a", "b"};
  struct Case {
    std::uint64_t n;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {0, {}}, {2, {"a", "b"}}, {3, {"", "a", "b"}}, {5, all}, {1000, all},
  };
  // The count runs from the end of history and screen joined together, so 3 reaches back to the
  // empty piece, and anything above 5 gives the whole list.
  for (const auto& c : cases) EXPECT_EQ(terminal_tail_lines(*tab, c.n), c.lines) << "n=" << c.n;
}

TEST(TerminalTab, TailLinesReadAtMost256KiBOfHistory) {
  auto tab = make_tab(20, 2);
  std::string old_line = "old\n";
  std::string filler(300 << 10, 'f');
  terminal_ingest_output(*tab, old_line + filler + "\r\r\nlast");
  auto lines = terminal_tail_lines(*tab, 1000);
  ASSERT_GE(lines.size(), 2u);
  // The 256 KiB window is counted from the end: 262,144 bytes less the 7 of "\r\r\n" and "last"
  // leaves 262,137 of filler. "old" lies before the window, and neither carriage return stays on
  // the line.
  EXPECT_EQ(lines[0], std::string((256 << 10) - 7, 'f'));  // the history cut 256 KiB back
  EXPECT_EQ(lines[1], "last");
}

// Keeps each send as a separate frame, so the tests see how many broadcasts arrived and in what
// order, not just the joined bytes.
struct RecordingChannel : OutputChannel {
  std::vector<std::string> frames;
  void send_bytes(std::string bytes) override { frames.push_back(std::move(bytes)); }
};

TEST(TerminalTab, BroadcastAndCounts) {
  auto tab = make_tab();
  // With no subscribers the broadcast returns false, and the text is not kept for later: the first
  // channel's frames begin with "one".
  EXPECT_FALSE(terminal_broadcast(*tab, "dropped"));

  auto a1 = std::make_shared<RecordingChannel>();
  auto a2 = std::make_shared<RecordingChannel>();
  auto b = std::make_shared<RecordingChannel>();
  // Fills the map directly, without the replay and clear sequence of a normal attach, so the
  // frames hold broadcasts only. The key is the channel; the value pairs its client with the
  // output.
  tab->subscribers.write([&](auto& subs) { subs["ch-a1"] = {"client-a", a1}; });
  EXPECT_TRUE(terminal_broadcast(*tab, "one"));
  tab->subscribers.write([&](auto& subs) {
    subs["ch-a2"] = {"client-a", a2};
    subs["ch-b"] = {"client-b", b};
  });
  EXPECT_TRUE(terminal_broadcast(*tab, "two"));
  EXPECT_EQ(a1->frames, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(a2->frames, (std::vector<std::string>{"two"}));
  EXPECT_EQ(b->frames, (std::vector<std::string>{"two"}));
  // Three channels from two clients: client-a is counted twice as a subscriber but once as a
  // viewer.
  EXPECT_EQ(terminal_subscriber_count(*tab), 3u);
  EXPECT_EQ(terminal_viewer_count(*tab), 2u);

  EXPECT_EQ(terminal_controller_read(*tab), std::nullopt);
  tab->controller.write([](auto& c) { c = "client-b"; });
  EXPECT_EQ(terminal_controller_read(*tab), "client-b");
}

}  // namespace
}  // namespace pelorix::terminal

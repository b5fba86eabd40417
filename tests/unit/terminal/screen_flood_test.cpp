// Output floods cut short for the screen model: every reader (screen text,
// snapshot, cursor answer, resize) sees exactly what feeding every byte
// gives, and plain floods really are cut.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "terminal/plain_flood.hpp"
#include "terminal/screen_feed.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::terminal {
namespace {

std::string lines(int n, const std::function<std::string(int)>& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line(i);
  return out;
}

std::string numbered(int n, const char* end) {
  return lines(n, [&](int i) { return "line " + std::to_string(i) + end; });
}

struct Shape {
  const char* name;
  std::uint16_t cols, rows;
  std::string output;
  bool cut;  // whether the backlog comes out shorter than the output
};

std::vector<Shape> flood_shapes() {
  const std::string crlf = numbered(6000, "\r\n");
  return {
      {"short CRLF lines", 20, 5, crlf, true},
      {"LF only: columns carry over, nothing is cut", 20, 5, numbered(6000, "\n"), false},
      {"long lines that wrap", 20, 6,
       lines(1500, [](int i) { return std::to_string(i) + std::string(57, 'w') + "\r\n"; }), true},
      {"lines exactly as wide as the screen leave a wrap pending", 20, 5,
       lines(3000, [](int i) { return std::string(14, 'x') + std::to_string(100000 + i) + "\r\n"; }), true},
      {"tabs", 30, 5, lines(3000, [](int i) { return "a\tbb\tccc\t" + std::to_string(i) + "\t\td\r\n"; }), true},
      {"CJK wide characters at an odd width", 21, 5,
       lines(2500, [](int i) { return "中文行" + std::to_string(i) + " 测试宽字符换行了吗\r\n"; }), true},
      {"ends mid-line", 20, 5, crlf + "no line feed yet", true},
      {"shorter than the screen", 20, 10, numbered(3, "\r\n"), false},
      {"a few screens of long lines", 80, 24,
       lines(75, [](int i) { return std::to_string(i) + std::string(300, 'q') + "\r\n"; }), true},
      {"carriage returns only, as a progress bar", 20, 5,
       lines(8000, [](int i) { return "progress " + std::to_string(i) + "%\r"; }), false},
      {"an escape in the middle", 20, 5, crlf + "\x1b[1;31mred\x1b[0m\r\n" + crlf, true},
      {"after a cursor move to the top, with a wrap pending", 20, 5,
       "\x1b[H" + std::string(20, 'p') + crlf, true},
      {"alternate screen", 20, 5, "main\x1b[?1049h" + crlf, true},
      {"insert mode", 20, 5, "\x1b[4h" + crlf, true},
      {"lines starting with a combining mark", 20, 5,
       lines(4000, [](int i) { return "\xCC\x81" + std::to_string(i) + "\r\n"; }), false},
      {"scroll region", 20, 6, "\x1b[2;4r" + crlf, false},
      {"scroll region set across a chunk boundary", 20, 6, std::string(4090, 'z') + "\x1b[2;4r" + crlf, false},
      {"scroll region reset", 20, 6, "\x1b[2;4r\x1b[r" + crlf, true},
      {"left and right margins", 20, 6, "\x1b[?69h\x1b[5;15s" + crlf, false},
      {"double-width line", 20, 6, "\x1b#6" + crlf, false},
      {"unterminated title swallows the flood", 20, 5, "\x1b]0;title" + crlf, false},
      {"terminated title", 20, 5, "\x1b]0;title\x07" + crlf, true},
  };
}

// The whole output fed at once: the model's own answer.
struct Reference {
  Reference(const Shape& s, std::string_view extra = {}) : model(s.rows, s.cols) {
    model.enable_alt_screen();
    model.feed(s.output);
    model.feed(extra);
  }
  ScreenModel model;
};

// Chunks cut anywhere: the tab's decoder puts split characters together.
template <class F>
void in_chunks(std::string_view text, F&& each) {
  constexpr std::size_t kChunk = 4093;
  for (std::size_t at = 0; at < text.size(); at += kChunk) each(text.substr(at, kChunk));
}

TEST(ScreenFlood, EveryReaderSeesWhatFeedingEveryByteGives) {
  for (const auto& s : flood_shapes()) {
    SCOPED_TRACE(s.name);
    {
      // Cursor answer and snapshot while the cut backlog still waits.
      auto tab = TerminalTab::create("t", "s", s.cols, s.rows, 0);
      in_chunks(s.output, [&](std::string_view chunk) { terminal_ingest_output(*tab, chunk); });
      auto reply = terminal_ingest_output(*tab, "\x1b[6n");
      Reference ref(s);
      CursorPos pos = ref.model.cursor();
      EXPECT_EQ(reply, "\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "R");
      auto snap = terminal_screen_snapshot(*tab);
      EXPECT_EQ(snap.text, ref.model.text());
      EXPECT_EQ(snap.cursor_row, pos.row);
      EXPECT_EQ(snap.cursor_col, pos.col);
      EXPECT_EQ(snap.alt_screen, ref.model.alt_screen());
      // What comes next lands where it would have: the wrap state matched.
      terminal_ingest_output(*tab, "NEXT");
      Reference after(s, "\x1b[6nNEXT");
      EXPECT_EQ(terminal_screen_text_read(*tab), after.model.text());
    }
    {
      // A resize while the cut backlog still waits: fed at the old size first.
      auto tab = TerminalTab::create("t", "s", s.cols, s.rows, 0);
      in_chunks(s.output, [&](std::string_view chunk) { terminal_ingest_output(*tab, chunk); });
      terminal_tab_resize(*tab, s.cols + 7, s.rows + 3);
      Reference ref(s);
      ref.model.resize(s.rows + 3, s.cols + 7);
      auto snap = terminal_screen_snapshot(*tab);
      EXPECT_EQ(snap.text, ref.model.text());
      EXPECT_EQ(snap.cursor_row, ref.model.cursor().row);
      EXPECT_EQ(snap.cursor_col, ref.model.cursor().col);
    }
  }
}

TEST(ScreenFlood, PlainFloodsAreCutAndOthersAreNot) {
  for (const auto& s : flood_shapes()) {
    ScreenFeed feed(s.rows, s.cols);
    // Whole characters, as the decoder hands them over.
    for (std::size_t at = 0; at < s.output.size();) {
      std::size_t end = std::min(at + 4093, s.output.size());
      while (end < s.output.size() && (static_cast<unsigned char>(s.output[end]) & 0xC0) == 0x80) ++end;
      feed.append(std::string_view(s.output).substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(feed.backlog_bytes() < s.output.size(), s.cut) << s.name << ": " << feed.backlog_bytes();
  }
}

// Controls found wherever they sit against the sixteen-byte blocks, and
// plain text (tabs, line ends, Latin and CJK letters) passed over.
TEST(ScreenFlood, FindsTheFirstControl) {
  const std::string plain = "ab\tc\r\nd\xC2\xB0 \xE4\xB8\xAD" + std::string(40, 'x');  // ° and 中
  for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 47u, 50u}) {
    for (std::string control : {"\x1b", "\x07", "\x7f", "\x08", "\xC2\x9B", "\xC2\x85"}) {
      std::string text = plain;
      text.insert(at, control);
      EXPECT_EQ(find_screen_control(text), at) << at << " " << static_cast<int>(control.back());
      EXPECT_EQ(find_screen_control(text, at + control.size()), std::string_view::npos) << at;
    }
  }
  EXPECT_EQ(find_screen_control(plain), std::string_view::npos);
}

// A flood of 64 MiB leaves a backlog of a few screens, not megabytes.
TEST(ScreenFlood, PlainFloodBacklogStaysSmall) {
  ScreenFeed feed(40, 120);
  const std::string chunk = numbered(2000, " abcdefghijklmnopqrstuvwxyz\r\n");
  for (std::size_t sent = 0; sent < (64u << 20); sent += chunk.size()) feed.append(chunk);
  EXPECT_LT(feed.backlog_bytes(), 64u << 10);
}

}  // namespace
}  // namespace pelorix::terminal

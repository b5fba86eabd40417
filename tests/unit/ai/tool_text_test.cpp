// The pure pieces of the tool frame: the output cap, the exact-replacement
// rule, the display line of a call, the gate's path matching and the text
// typed since the last line end.
#include <gtest/gtest.h>

#include "ai/tools/file_change.hpp"
#include "ai/tools/file_edit.hpp"
#include "ai/tools/job_tool_state.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_executor.hpp"

namespace pelorix::ai {
namespace {

// Checks the helpers that work on plain values, with tables of inputs and exact expected results
// and no tab, session or store. lines_of feeds the output cap with numbered lines, so lines_of(2)
// is "l0\nl1\n". The cap, the text edit and the call summary depend on their arguments alone. The
// write gate also depends on state: record_read must have noted a path in the job's JobToolState
// before write_gate_check lets a write to it through.
std::string lines_of(std::size_t n, const std::string& ending = "\n") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "l" + std::to_string(i) + ending;
  return s;
}

TEST(ToolOutputCap, KeepsSmallTextsAndCutsAtLinesOrBytesWithANote) {
  struct Case {
    std::string name;
    std::string text;
    std::string expect;  // empty: the text itself
    bool truncated;
  };
  // 120 × 1024 bytes, the longest text that passes uncut.
  const std::string wide(122880, 'x');
  // 中 takes three bytes in UTF-8, so the byte cap falls after its first byte. The whole character
  // has to go, leaving 122879 bytes of text before the note.
  const std::string cjk_wide = std::string(122879, 'x') + "中";  // the cut falls inside 中
  // Up to 400 lines pass. With 401, the lines l0 to l399 stay and the last loses its newline to
  // the note, hence lines_of(399) plus "l399". The note gives the original size: 10×3 + 90×4 +
  // 301×5 = 1895 bytes, or 2296 with CRLF endings, although the kept lines are joined by "\n"
  // alone.
  const Case cases[] = {
      {"400 lines", lines_of(400), "", false},
      {"no final newline", "a\nb", "", false},
      {"exactly the byte cap", wide, "", false},
      {"401 lines", lines_of(401), lines_of(399) + "l399\n... [已截断，原始 401 行 / " +
                                       std::to_string(lines_of(401).size()) + " 字节]", true},
      {"CRLF endings are dropped when cut", lines_of(401, "\r\n"),
       lines_of(399) + "l399\n... [已截断，原始 401 行 / " + std::to_string(lines_of(401, "\r\n").size()) + " 字节]",
       true},
      {"one byte over", wide + "y", wide + "\n... [已截断，原始 1 行 / 122881 字节]", true},
      {"cut at a character boundary", cjk_wide + "z",
       std::string(122879, 'x') + "\n... [已截断，原始 1 行 / 122883 字节]", true},
  };
  for (const auto& c : cases) {
    auto got = cap_tool_output(c.text);
    EXPECT_EQ(got.text, c.expect.empty() ? c.text : c.expect) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
  }
}

TEST(TextEdit, CountsWithoutOverlapAndReplacesLeftToRight) {
  using R = TextEdit::Result;
  struct Case {
    const char* content;
    const char* old_text;
    const char* new_text;
    bool all;
    R result;
    // Matches found without overlap, reported even when the edit is refused as ambiguous.
    std::size_t count;
    // The edited content, or empty when nothing was replaced.
    const char* text;
  };
  // In "aaa" the match at 0 uses two letters and the search resumes at 2, where one "a" is left:
  // one match, giving "ba". "aaaa" holds two, so a single replacement is ambiguous and replacing
  // all gives "bb". An empty search text has its own result instead of matching everywhere, while
  // an empty replacement deletes.
  const Case cases[] = {
      {"aaa", "aa", "b", false, R::Replaced, 1, "ba"},
      {"aaa", "aa", "b", true, R::Replaced, 1, "ba"},
      {"aaaa", "aa", "b", false, R::Ambiguous, 2, ""},
      {"aaaa", "aa", "b", true, R::Replaced, 2, "bb"},
      {"x=1 y=1", "=1", "=2", true, R::Replaced, 2, "x=2 y=2"},
      {"abc", "d", "e", false, R::NotFound, 0, ""},
      {"abc", "", "e", false, R::Empty, 0, ""},
      {"abc", "b", "", false, R::Replaced, 1, "ac"},
  };
  for (const auto& c : cases) {
    auto got = apply_text_edit(c.content, c.old_text, c.new_text, c.all);
    EXPECT_EQ(got.result, c.result) << c.content << " / " << c.old_text;
    EXPECT_EQ(got.count, c.count) << c.content << " / " << c.old_text;
    EXPECT_EQ(got.text, c.text) << c.content << " / " << c.old_text;
  }
}

TEST(ToolCallSummary, NamesEachToolFromItsTextArguments) {
  struct Case {
    const char* tool;
    json args;
    std::string expect;
  };
  // Arguments of the wrong type are passed over, not rejected: the 3 among the commands is not
  // counted, giving 2, and a numeric path shows as empty. Values are compared exactly, so
  // "Content" falls back to a file-name search. Each line-break character becomes a space, so
  // "\r\n" leaves two. A negative tail or an empty grep is omitted, an unlisted action appears as
  // sent, and an unknown tool yields an empty line.
  const Case cases[] = {
      {"exec_commands", {{"commands", {"ls", 3, "pwd"}}}, "ls 等 2 条命令"},
      {"exec_commands", {{"commands", {"uptime"}}}, "uptime"},
      {"exec_commands", {{"commands", "ls"}}, "执行命令"},
      {"read_file", nullptr, "读取 "},
      {"write_file", {{"path", "/a"}}, "写入 /a"},
      {"edit_file", {{"path", 5}}, "修改 "},
      {"search_files", {{"path", "/etc"}, {"pattern", "x"}, {"by", "content"}}, "在 /etc 中搜索内容 x"},
      {"search_files", {{"path", "/etc"}, {"pattern", "*.conf"}, {"by", "Content"}}, "在 /etc 中查找文件 *.conf"},
      {"send_keys", {{"keys", "q"}}, "向终端发送按键 q"},
      {"db_query", {{"sql", "select 1\r\nfrom t"}}, "select 1  from t"},
      {"redis_scan", {{"pattern", ""}}, "扫描 Redis 键"},
      {"redis_scan", {{"pattern", "user:*"}}, "扫描 Redis 键 user:*"},
      {"docker_logs", {{"container_id", "c1"}, {"tail", 50}, {"grep", "err"}}, "查看容器 c1 的日志（末尾 50 行），过滤 err"},
      {"docker_logs", {{"container_id", "c1"}, {"tail", -1}, {"grep", ""}}, "查看容器 c1 的日志"},
      {"docker_control", {{"action", "rm"}, {"container_id", "c1"}}, "删除容器 c1"},
      {"docker_control", {{"action", "pause"}, {"container_id", "c1"}}, "pause容器 c1"},
      {"Read_File", {{"path", "/a"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_summary(c.tool, c.args), c.expect) << c.tool << " " << c.args;
}

TEST(ToolCallSummary, CutsLongDisplaysAtTwoHundredCharacters) {
  // 250 characters but 750 bytes, so a limit counted in bytes would cut far earlier than the 200
  // characters expected.
  std::string sql;
  for (int i = 0; i < 250; ++i) sql += "表";
  std::string expect;
  for (int i = 0; i < 200; ++i) expect += "表";
  EXPECT_EQ(tool_call_summary("db_query", {{"sql", sql}}), expect + "…");
  // Exactly at the limit, so there is no ellipsis.
  std::string exact(200, 'x');
  EXPECT_EQ(tool_call_summary("db_query", {{"sql", exact}}), exact);
}

TEST(WriteGate, MatchesPathsAsReadAfterTrimmingAndOneLeadingDotSlash) {
  struct Case {
    const char* read;
    const char* written;
    bool passes;
  };
  // Paths are compared as text, not resolved: "././a" loses one "./" and becomes "./a", which
  // still differs from "a". "../a" stays as it is, letter case counts, and a relative path never
  // equals an absolute one.
  const Case cases[] = {
      {"./etc/app.conf", "etc/app.conf", true},
      {"etc/app.conf", "/etc/app.conf", false},
      {"  /etc/hosts\t", "/etc/hosts", true},
      {"././a", "a", false},
      {"../a", "a", false},
      {"/Etc/hosts", "/etc/hosts", false},
  };
  for (const auto& c : cases) {
    // Fresh state for each case, so a path read in an earlier one cannot open the gate here.
    JobToolState job;
    job.record_read(c.read);
    auto refusal = write_gate_check("write_file", job, {{"path", c.written}});
    // The gate answers with a refusal or with nothing, so no value means the write may go on.
    EXPECT_EQ(!refusal, c.passes) << c.read << " → " << c.written;
  }
  const JobToolState none;
  // The refusal shows the path as sent; other tools and a missing path pass.
  auto refusal = write_gate_check("edit_file", none, {{"path", " x "}});
  ASSERT_TRUE(refusal);
  // The two spaces before x are one from the message and one from the path itself: trimming serves
  // the comparison, not the display.
  EXPECT_EQ(refusal->text,
            "拒绝执行：本次任务还没有读过  x 。请先用 read_file 读取该文件、确认当前内容后再改。"
            "没看过内容就写入等于盲改，这个门禁是硬性的。");
  EXPECT_FALSE(refusal->ok);
  EXPECT_EQ(refusal->exit_code, 1);
  // Reading needs no earlier read; otherwise no file could ever be opened for a first look.
  EXPECT_FALSE(write_gate_check("read_file", none, {{"path", "x"}}));
  EXPECT_FALSE(write_gate_check("write_file", none, {{"content", "x"}}));
}

}  // namespace
}  // namespace pelorix::ai

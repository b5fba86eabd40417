// The file tools over a local session in a temp directory: reading (and
// the read it records for the gate), writing behind the gate, listing,
// searching with outside words quoted, editing, and the file changes the
// browser is shown before and after a write.
#include <gtest/gtest.h>

#include "ai/tools/file_change.hpp"
#include "ai/tools/file_edit.hpp"
#include "ai/tools/job_tool_state.hpp"
#include "ai/tools/tool_executor.hpp"
#include "transport/remote_fs.hpp"
#include "tool_fixture.hpp"

namespace pelorix::ai {
namespace {

using testing::run;

// Each call runs one tool to its end against the fixture's session, and the files are then checked
// on disk. The gate's record of read paths lasts for the whole test, so the order of the calls
// matters: a read_file call before a write is what allows it.
class FileToolsTest : public testing::ToolTest {
 protected:
  ToolOutcome call(const std::string& tool, const json& args) { return run(execute_tool(env, tool, args)); }
  static bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
};

TEST_F(FileToolsTest, ReadFileRecordsThePathEvenWhenTheReadFails) {
  // A path that is not a string counts as a missing one.
  EXPECT_EQ(call("read_file", {{"path", 1}}).text, "缺少 path");

  auto missing = call("read_file", {{"path", path("new.txt")}});
  EXPECT_TRUE(starts_with(missing.text, "读取失败: ")) << missing.text;
  EXPECT_FALSE(missing.ok);
  // The probe counts as a read: the model may now create the file.
  auto created = call("write_file", {{"path", path("new.txt")}, {"content", "hello"}});
  EXPECT_EQ(created.text, "已写入 " + path("new.txt") + "（5 字节，已备份原文件）");
  EXPECT_EQ(get("new.txt"), "hello");

  // The literal is split because the hex escape would otherwise take the "b" as another digit. The
  // stray byte comes back as U+FFFD, the three bytes EF BF BD, and the read still succeeds.
  put("bad.txt", "a\xff" "b");
  auto lossy = call("read_file", {{"path", path("bad.txt")}});
  EXPECT_EQ(lossy.text, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(lossy.ok);
  EXPECT_EQ(lossy.exit_code, 0);
}

// A file over the limit fails to be read instead of being returned in part. The 200,000 bytes are
// above the default of 122,880 but below the most that can be asked for, 1,048,576.
TEST_F(FileToolsTest, ReadFileLimitDefaultsTo120KiBAndClampsAt1MiB) {
  put("big.txt", std::string(200000, 'x'));
  EXPECT_TRUE(starts_with(call("read_file", {{"path", path("big.txt")}}).text, "读取失败: "));
  auto clamped = call("read_file", {{"path", path("big.txt")}, {"max_bytes", 5000000}});
  EXPECT_TRUE(clamped.ok);
  EXPECT_TRUE(clamped.truncated);  // one line over the output cap
  // One byte over 1 MiB fails even though the call asks for 5,000,000, which shows that the
  // request was lowered.
  put("huge.txt", std::string(1048577, 'x'));
  EXPECT_TRUE(starts_with(call("read_file", {{"path", path("huge.txt")}, {"max_bytes", 5000000}}).text, "读取失败: "));
}

TEST_F(FileToolsTest, WriteFileIsRefusedUnreadAndAuditedOnceWritten) {
  put("app.conf", "old");
  auto refused = call("write_file", {{"path", path("app.conf")}, {"content", "new"}});
  EXPECT_EQ(refused.text, "拒绝执行：本次任务还没有读过 " + path("app.conf") +
                              "。请先用 read_file 读取该文件、确认当前内容后再改。没看过内容就写入等于盲改，这个门禁是硬性的。");
  // The refusal has to leave the file as it was, not just say so.
  EXPECT_EQ(get("app.conf"), "old");
  // Without a path the gate has nothing to check and the tool answers.
  EXPECT_EQ(call("write_file", {{"content", "x"}}).text, "缺少 path/content");
  // Neither the refused write nor the one without a path leaves an audit row.
  EXPECT_TRUE(audit_rows().empty());

  call("read_file", {{"path", path("app.conf")}});
  auto written = call("write_file", {{"path", path("app.conf")}, {"content", "新内容"}});
  // Sizes are in bytes: three characters of three bytes each make 9.
  EXPECT_EQ(written.text, "已写入 " + path("app.conf") + "（9 字节，已备份原文件）");
  EXPECT_EQ(get("app.conf"), "新内容");
  std::ifstream backup(backup_path(path("app.conf")));
  EXPECT_TRUE(backup.good());

  auto rows = audit_rows();
  // The read in between left no row, so the write's is the only one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "ai");
  EXPECT_EQ(rows[0].kind, "write_file");
  EXPECT_EQ(rows[0].session_id, "S1");
  EXPECT_EQ(rows[0].exit_code, 0);
  // The row keeps the path and the number of bytes, not the content written.
  EXPECT_EQ(json::parse(rows[0].payload_json), (json{{"bytes", 9}, {"path", path("app.conf")}}));
}

TEST_F(FileToolsTest, ListDirShowsKindSizeAndNameForAtMost500Entries) {
  std::filesystem::create_directories(dir / "files" / "d" / "sub");
  std::ofstream(dir / "files" / "d" / "f.txt") << "abc";
  auto two = call("list_dir", {{"path", path("d")}});
  ASSERT_TRUE(two.ok);
  // The directory comes first although "f.txt" sorts before "sub". Its size depends on the file
  // system, so just the two ends of its line are checked, while the file's line is compared whole.
  auto nl = two.text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(starts_with(two.text, "d ")) << two.text;
  EXPECT_TRUE(two.text.substr(0, nl).ends_with(" sub"));
  EXPECT_EQ(two.text.substr(nl + 1), "-          3 f.txt");

  std::filesystem::create_directories(dir / "files" / "many");
  for (int i = 0; i < 600; ++i) std::ofstream(dir / "files" / "many" / std::to_string(i));
  auto many = call("list_dir", {{"path", path("many")}});
  // 500 entries are joined by 499 newlines, as the last has none after it. The other 100 are
  // dropped without setting the truncated flag.
  EXPECT_EQ(std::count(many.text.begin(), many.text.end(), '\n'), 499);
  EXPECT_FALSE(many.truncated);

  std::filesystem::create_directories(dir / "files" / "empty");
  // An empty directory is a success with empty text; a missing one gives an error.
  EXPECT_EQ(call("list_dir", {{"path", path("empty")}}).text, "");
  EXPECT_TRUE(starts_with(call("list_dir", {{"path", path("nope")}}).text, "列目录失败: "));
}

// These searches run in a real shell, so the quoting is judged by what is found and not by the
// command's text.
TEST_F(FileToolsTest, SearchFilesQuotesItsWordsAndTakesADashedPatternAsThePattern) {
  std::filesystem::create_directories(dir / "files" / "-d" / "conf");
  std::ofstream(dir / "files" / "-d" / "conf" / "app.conf") << "-x marks\nit's a; b\n";
  struct Case {
    json args;
    std::string expect;
  };
  const Case cases[] = {
      // Relative to the session's start directory; "-d" is a directory, not an option.
      {{{"path", "-d"}, {"pattern", "*.conf"}}, "./-d/conf/app.conf\n"},
      {{{"path", "-d"}, {"pattern", "-x"}, {"by", "content"}}, "./-d/conf/app.conf:1:-x marks\n"},
      {{{"path", "-d"}, {"pattern", "it's a; b"}, {"by", "content"}}, "./-d/conf/app.conf:2:it's a; b\n"},
      {{{"path", "-d"}, {"pattern", "$(touch pwned)"}, {"by", "content"}}, "无匹配"},
      {{{"path", "-d"}, {"pattern", "*.txt"}}, "无匹配"},
      {{{"path", "-d"}}, "缺少 path/pattern"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("search_files", c.args).text, c.expect) << c.args;
  // Had the shell expanded the $(touch pwned) pattern, the file would now be in the session's
  // start directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "files" / "pwned"));
}

TEST_F(FileToolsTest, EditFileOutcomes) {
  struct Case {
    std::string name;
    std::string content;
    json args;  // path is added
    std::string expect;
    std::string after;
  };
  const std::string p = path("e.txt");
  // Matches are counted without overlap: "aa" occurs twice in "aaaa", not three times, and once in
  // "aaa", which becomes "ba". Equal texts are reported before an empty old_string, so two empty
  // strings get the first message. The text "true" does not turn replace_all on.
  const Case cases[] = {
      {"not found", "abc", {{"old_string", "x"}, {"new_string", "y"}},
       "文件里没有这段内容，可能已经改过了，请先用 read_file 读一次 " + p + " 确认当前内容。", "abc"},
      {"ambiguous", "aaaa", {{"old_string", "aa"}, {"new_string", "b"}},
       "这段内容在文件里出现 2 次，请带上更多上下文让它唯一；若确实要全部替换，请显式设置 replace_all=true。", "aaaa"},
      {"replaced", "aaa", {{"old_string", "aa"}, {"new_string", "b"}}, "已编辑 " + p + "（替换 1 处，已备份原文件）",
       "ba"},
      {"all replaced", "aaaa", {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}},
       "已编辑 " + p + "（替换 2 处，已备份原文件）", "bb"},
      {"replace_all as text", "aaaa", {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", "true"}},
       "这段内容在文件里出现 2 次，请带上更多上下文让它唯一；若确实要全部替换，请显式设置 replace_all=true。", "aaaa"},
      {"same texts", "abc", {{"old_string", ""}, {"new_string", ""}},
       "old_string 与 new_string 相同，不会产生任何变化；如需确认内容请用 read_file。", "abc"},
      {"empty old", "abc", {{"old_string", ""}, {"new_string", "x"}}, "old_string 不能为空。", "abc"},
      {"not UTF-8", "abc\xff", {{"old_string", "abc"}, {"new_string", "x"}},
       p + " 不是有效的 UTF-8 文本，edit_file 只处理文本文件。", "abc\xff"},
      {"missing", "abc", {{"old_string", "a"}}, "缺少 path/old_string/new_string", "abc"},
  };
  // One read opens the gate for the path, and it stays open although every case puts new content
  // into the file.
  call("read_file", {{"path", p}});
  for (const auto& c : cases) {
    put("e.txt", c.content);
    json args = c.args;
    args["path"] = p;
    EXPECT_EQ(call("edit_file", args).text, c.expect) << c.name;
    // Checked for the refused edits too, which must leave the content alone.
    EXPECT_EQ(get("e.txt"), c.after) << c.name;
  }
  auto rows = audit_rows();
  // Just the two cases that replaced something are audited. The row with two replacements belongs
  // to the later one, so the newest row comes first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "edit_file");
  EXPECT_EQ(json::parse(rows[0].payload_json)["replacements"], 2);
}

TEST_F(FileToolsTest, EditFileNeverCountsAsARead) {
  put("unread.txt", "abc");
  const json args = {{"path", path("unread.txt")}, {"old_string", "a"}, {"new_string", "b"}};
  EXPECT_TRUE(starts_with(call("edit_file", args).text, "拒绝执行：本次任务还没有读过 "));
  // The second try meets the same refusal, so the first did not record the path as read.
  EXPECT_TRUE(starts_with(call("edit_file", args).text, "拒绝执行：本次任务还没有读过 "));
  EXPECT_EQ(get("unread.txt"), "abc");
}

TEST_F(FileToolsTest, PreviewAndChangeOfACreatedFile) {
  const json args = {{"path", path("c.txt")}, {"content", "line\n"}};
  // The file does not exist yet; this failed read is what lets the write through the gate.
  call("read_file", {{"path", path("c.txt")}});
  // The snapshot has to be taken before the write, since it holds the state the preview and the
  // change are compared with.
  auto snap = run(capture_file_snapshot(env, "write_file", args));
  ASSERT_TRUE(snap);
  auto preview = file_change_preview(*snap);
  ASSERT_TRUE(preview);
  // A file that does not exist has an empty "before" and the kind "create".
  EXPECT_EQ(to_json(*preview), (json{{"after", "line\n"}, {"before", ""}, {"kind", "create"}, {"path", path("c.txt")}}));

  auto ran = run(run_tool_with_file_change(env, "write_file", args));
  EXPECT_TRUE(ran.outcome.ok);
  ASSERT_TRUE(ran.change);
  EXPECT_EQ(ran.change->before, "");
  EXPECT_EQ(ran.change->after, "line\n");

  // The same content again changes nothing.
  auto again = run(run_tool_with_file_change(env, "write_file", args));
  EXPECT_TRUE(again.outcome.ok);
  // The write itself succeeds, but before and after are equal, so there is no change to show.
  EXPECT_FALSE(again.change);
}

TEST_F(FileToolsTest, PreviewAndChangeOfAnEditedFile) {
  put("m.txt", "port=80\n");
  call("read_file", {{"path", path("m.txt")}});
  const json edit = {{"path", path("m.txt")}, {"old_string", "80"}, {"new_string", "8080"}};
  // The preview is worked out from the snapshot and the arguments, and nothing is written: the
  // real edit below still finds "port=80".
  auto preview = file_change_preview(*run(capture_file_snapshot(env, "edit_file", edit)));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, "modify");
  EXPECT_EQ(preview->before, "port=80\n");
  EXPECT_EQ(preview->after, "port=8080\n");

  const json missing = {{"path", path("m.txt")}, {"old_string", "443"}, {"new_string", "8443"}};
  // The snapshot is taken, but the old text is not in the file, so there is no "after" to show.
  EXPECT_FALSE(file_change_preview(*run(capture_file_snapshot(env, "edit_file", missing))));

  auto ran = run(run_tool_with_file_change(env, "edit_file", edit));
  ASSERT_TRUE(ran.change);
  EXPECT_EQ(ran.change->before, "port=80\n");
  EXPECT_EQ(ran.change->after, "port=8080\n");
  // Not a file-writing tool, or no path: nothing is captured.
  EXPECT_FALSE(run(capture_file_snapshot(env, "read_file", edit)));
  EXPECT_FALSE(run(capture_file_snapshot(env, "write_file", json::array())));
}

// An unknown session still gives a snapshot, marked unreadable. That keeps "could not look" apart
// from "no such file", which would be shown as a creation.
TEST_F(FileToolsTest, AnUnreachableFileGivesNoPreviewAndNoChange) {
  put("u.txt", "x");
  env.scope.session_id = "S-gone";
  auto snap = run(capture_file_snapshot(env, "write_file", {{"path", path("u.txt")}, {"content", "y"}}));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->before.state, FileBefore::State::Unreadable);
  EXPECT_FALSE(file_change_preview(*snap));

  struct Case {
    FileBefore before;
    std::optional<std::string> after;
    bool pair;
  };
  // A pair needs a readable "before", a known "after" and a difference between them. An absent
  // file counts as empty text, so creating an empty file gives no pair.
  const Case cases[] = {
      {{FileBefore::State::Unreadable, ""}, "x", false},
      {{FileBefore::State::Absent, ""}, std::nullopt, false},
      {{FileBefore::State::Absent, ""}, "", false},
      {{FileBefore::State::Absent, ""}, "x", true},
      {{FileBefore::State::Text, "x"}, "x", false},
      {{FileBefore::State::Text, "x"}, "y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(file_change_pair(c.before, c.after).has_value(), c.pair);
}

}  // namespace
}  // namespace pelorix::ai

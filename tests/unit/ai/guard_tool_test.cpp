// Tool calls, SQL texts and the decision per permission mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "guard_expect.hpp"

namespace pelorix::ai {
namespace {

using namespace test;
using nlohmann::json;
using records::PermissionMode;

// The first word separates reading from writing, but it does not settle the hard floor: `BEGIN;
// DROP DATABASE shop` opens with another statement and must still be refused. A text that is empty
// or holds only a comment has no statement to run and is safe.
TEST(GuardSql, FirstWordAfterCommentsDecides) {
  struct Row {
    const char* sql;
    Expected want;
  } rows[] = {
      {"-- who\nSELECT * FROM users", safe()},
      {"/* list */ SHOW TABLES", safe()},
      {"  explain select 1", safe()},
      {"USE app", safe()},
      {"", safe()},
      {"-- only a comment", safe()},
      {"DROP DATABASE shop", hard("DROP DATABASE/SCHEMA")},
      {"drop schema if exists s", hard("DROP DATABASE/SCHEMA")},
      {"DROP TABLE users", confirm("db_write", "DROP 语句")},
      {"SET NAMES utf8mb4", confirm("db_write", "SET 变更需确认")},
      {"TRUNCATE TABLE logs", confirm("db_write", "非只读 SQL")},
      {"INSERT INTO t VALUES (1)", confirm("db_write", "非只读 SQL")},
      {"BEGIN; DROP DATABASE shop", hard("DROP DATABASE/SCHEMA")},
      {"/* x */ DELETE FROM t", confirm("db_write", "非只读 SQL")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sql);
    expect_verdict(guard_classify_sql(r.sql), r.want);
  }
}

// The arguments are free JSON and need not be an object: some rows pass null or an array, and the
// classifier has to give a verdict for those too instead of throwing.
struct ToolCase {
  const char* tool;
  json args;
  Expected want;
};

// The rules are only viewed, so the caller's vector must live until the call returns; by default
// there are none. The trace prints the arguments as JSON, because many rows share one tool name.
void check_tools(const std::vector<ToolCase>& rows, std::span<const std::string> rules = {}) {
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.tool) + " " + r.args.dump());
    expect_verdict(guard_classify_tool(r.tool, r.args, rules), r.want);
  }
}

TEST(GuardTool, NamedTools) {
  std::vector<ToolCase> rows;
  // All of these get an empty argument object, so their verdict rests on the name alone.
  for (const char* name : {"read_file", "list_dir", "search_files", "read_screen", "wait_for", "list_assets", "ask_user",
                           "docker_ps", "docker_logs", "docker_inspect", "db_list_tables", "db_describe", "redis_scan",
                           "todo_write", "exit_plan_mode", "open_tab", "list_ports", "list_processes", "get_context"})
    rows.push_back({name, json::object(), safe()});
  // For `docker_control` the action picks the reason, not the level: `remove` has a text of its
  // own, while `rm`, `kill` and absent arguments fall back to the general one. A Redis call counts
  // as reading only when its first argument is a string naming a known reading command; a number,
  // an empty list or arguments that are no object end up as a write.
  rows.insert(rows.end(), {
      {"write_file", json::object(), confirm("write_fs", "写入远端文件（保存前自动备份）")},
      {"edit_file", json::object(), confirm("write_fs", "编辑远端文件（保存前自动备份）")},
      {"docker_exec", json::object(), confirm("docker_mutate", "在容器内执行命令")},
      {"docker_control", {{"action", "restart"}}, confirm("docker_mutate", "容器生命周期变更")},
      {"docker_control", {{"action", "rename"}}, confirm("docker_mutate", "容器生命周期变更")},
      {"docker_control", {{"action", "remove"}}, confirm("docker_mutate", "删除容器")},
      {"docker_control", {{"action", "rm"}}, confirm("docker_mutate", "容器操作")},
      {"docker_control", {{"action", "kill"}}, confirm("docker_mutate", "容器操作")},
      {"docker_control", json(), confirm("docker_mutate", "容器操作")},
      {"db_query", {{"sql", "select 1"}}, safe()},
      {"db_query", {{"sql", "drop database x"}}, hard("DROP DATABASE/SCHEMA")},
      {"db_query", {{"sql", 5}}, safe()},
      {"redis_command", {{"args", {"get", "k"}}}, safe()},
      {"redis_command", {{"args", {"SISMEMBER", "s", "m"}}}, safe()},
      {"redis_command", {{"args", {"flushall"}}}, hard("Redis 全库清空")},
      {"redis_command", {{"args", {"FLUSHDB"}}}, hard("Redis 全库清空")},
      {"redis_command", {{"args", {"SET", "k", "v"}}}, confirm("db_write", "Redis 写命令")},
      {"redis_command", {{"args", {1}}}, confirm("db_write", "Redis 写命令")},
      {"redis_command", {{"args", json::array()}}, confirm("db_write", "Redis 写命令")},
      {"redis_command", json::array({"GET"}), confirm("db_write", "Redis 写命令")},
      {"Read_File", json::object(), confirm("unknown", "未知工具，默认需要确认")},
      {"frobnicate", json(), confirm("unknown", "未知工具，默认需要确认")},
  });
  // Case matters for tool names but not for Redis commands: `Read_File` is an unknown tool, while
  // `get` and `SISMEMBER` both read and `flushall` and `FLUSHDB` are both refused.
  check_tools(rows);
}

TEST(GuardTool, ExecCommandsTakesTheWorstCommand) {
  // The verdict is taken whole from one command, reason included. In the first row the three
  // commands rate safe, dangerous and refused, so the third one's reason is expected. An entry
  // that is not a string does not end the walk: after the `7`, the copy into `/etc` is still
  // found.
  check_tools({
      {"exec_commands", {{"commands", {"uptime", "reboot", "mkfs.ext4 /dev/sdb"}}}, hard("格式化文件系统")},
      {"exec_commands", {{"commands", {"reboot", "shutdown now"}}}, danger("关机/重启")},
      // On a tie the earliest command's verdict stands.
      {"exec_commands", {{"commands", {"docker system prune -a", "reboot"}}}, danger("docker prune 全量清理")},
      {"exec_commands", {{"commands", {"ls", 7, "cp a /etc/x/"}}}, confirm("write_fs", "写系统目录")},
      {"exec_commands", {{"commands", json::array()}}, safe()},
      {"exec_commands", {{"commands", "reboot"}}, safe()},
      {"exec_commands", json::object(), safe()},
  });
  // Kept in a named vector because the helper only views it. The rule is found inside `ssh prod`,
  // raises that command to dangerous, and is quoted in the reason so the user can see which rule
  // applied.
  const std::vector<std::string> rules{"prod"};
  check_tools({{"exec_commands", {{"commands", {"ls", "ssh prod"}}}, danger("命中自定义危险规则「prod」")}}, rules);
}

// Without Enter nothing typed is run, so `reboot` alone is safe. Enter can come from the `enter`
// flag, from a key name in angle brackets or from a raw carriage return or line feed. The flag
// counts only as the boolean true; the string "yes" does not press it.
TEST(GuardTool, SendKeysIsClassifiedWhenItPressesEnter) {
  // Builds a call without the `enter` field, so in rows that use it an Enter can come only from
  // the keys themselves.
  auto keys = [](const char* k) { return json{{"keys", k}}; };
  // Ctrl+C throws the pending line away, so `rm -rf /<ctrl+c>ls<enter>` is judged as `ls`. A call
  // may also run several lines, and each counts: in `ls<enter>rm -rf ~/x<enter>` the harmless
  // first line must not hide the second.
  check_tools({
      {"send_keys", keys("reboot"), safe()},
      {"send_keys", {{"keys", "reboot"}, {"enter", true}}, danger("关机/重启")},
      {"send_keys", {{"keys", "reboot"}, {"enter", "yes"}}, safe()},
      {"send_keys", keys("reboot<enter>"), danger("关机/重启")},
      {"send_keys", keys("reboot\r"), danger("关机/重启")},
      {"send_keys", keys("reboot\n"), danger("关机/重启")},
      // Every key that yields a carriage return or line feed presses Enter.
      {"send_keys", keys("reboot<Enter>"), danger("关机/重启")},
      {"send_keys", keys("reboot<return>"), danger("关机/重启")},
      {"send_keys", keys("reboot<ctrl+m>"), danger("关机/重启")},
      {"send_keys", keys("reboot<ctrl+j>"), danger("关机/重启")},
      {"send_keys", keys("reboot<lf>"), danger("关机/重启")},
      // Key names are keys, not redirections.
      {"send_keys", keys("ls -la<enter>"), safe()},
      {"send_keys", keys("<ctrl+c>"), safe()},
      // Editing and history keys make the typed line unknowable.
      {"send_keys", keys("ls <ctrl+a>rm -rf ~/x #<enter>"), unknown()},
      {"send_keys", keys("<up><enter>"), unknown()},
      {"send_keys", keys("ls<enter>rm -rf ~/x<enter>"), unknown()},
      {"send_keys", json(), safe()},
      // Ctrl+O runs the line as well (operate-and-get-next).
      {"send_keys", keys("reboot<ctrl+o>"), danger("关机/重启")},
      {"send_keys", keys("echo `touch F`<ctrl+o>"), unknown()},
      {"send_keys", keys("ls<ctrl+c>"), safe()},
      {"send_keys", keys("<ctrl+c><enter>"), safe()},
      {"send_keys", keys("rm -rf /<ctrl+c>ls<enter>"), safe()},
      {"send_keys", keys("ls<tab><enter>"), unknown()},
      {"send_keys", keys("<ctrl+r>rm<enter>"), unknown()},
      {"send_keys", keys("<ctrl+y><enter>"), unknown()},
      {"send_keys", keys("<esc>.<enter>"), unknown()},
  });
}

// The keys typed into the tab before, by any job or the takeover, are part
// of the line an Enter runs.
TEST(GuardTool, SendKeysJudgesTheLineTypedBefore) {
  // `typed` is what already stands in the tab and `args` is the new call; the two are judged as
  // one line. Thus `re` followed by `boot<enter>` is a reboot, though neither half says so, and a
  // lone `/` can complete a history substitution begun earlier.
  struct Row {
    const char* typed;
    json args;
    Expected want;
  } rows[] = {
      {"rm -rf /", {{"keys", ""}, {"enter", true}}, hard("递归删除根/系统目录")},
      {"rm -rf /", {{"keys", "<ctrl+o>"}}, hard("递归删除根/系统目录")},
      {"re", {{"keys", "boot<enter>"}}, danger("关机/重启")},
      {"rm -rf /", {{"keys", "<ctrl+c>ls<enter>"}}, safe()},
      {"\x1b[A", {{"keys", "<enter>"}}, unknown()},
      {"ls -la", {{"keys", "x"}}, safe()},
      // A line typed in a tab after a key that is not plain stays unknown,
      // past its Enter, until a Ctrl+C.
      {"\x01", {{"keys", "ls<enter>"}}, unknown()},
      {"\x01", {{"keys", "<ctrl+c>ls<enter>"}}, safe()},
      {"echo !!:gs/x/y", {{"keys", "/<enter>"}}, unknown()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.typed) + " " + r.args.dump());
    expect_verdict(guard_classify_tool("send_keys", r.args, {}, r.typed), r.want);
  }
  // The same joining has to work through the decision. The new keys are a bare Enter, and Silent
  // mode runs what is merely unknown, so only reading the earlier text, variable included, leads
  // to Refuse.
  GuardDecision d = guard_decide(PermissionMode::Silent, {}, "send_keys", {{"keys", "<enter>"}}, "R=rm; $R -rf /");
  EXPECT_EQ(d.decision, GuardAction::Refuse);
}

// Keys beyond plain typing may edit, recall or run text nobody typed (an
// editor opened on the line runs it when it exits, with no Enter): they
// need the user, so the read-only mode never sends them.
TEST(GuardTool, SendKeysBeyondPlainTypingNeedTheUser) {
  // The full verdict shared by the rows of the first loop; the reason is compared as text, so a
  // change of wording in the classifier has to be made here too. None of those rows presses Enter,
  // which shows that the key itself is enough.
  const Expected editing{RiskLevel::Confirm, "unknown", "含 Tab、方向键、Esc 等编辑按键，终端将执行的内容无法判断"};
  for (const char* k : {"<tab>", "<up>", "<ctrl+x><ctrl+e>", "<esc>", "<f5>", "ls<left>", "\x1b:wq", "<ctrl+l>",
                        "<ctrl+v>"}) {
    SCOPED_TRACE(k);
    // The empty last argument says that nothing is pending in the tab, so the verdict comes from
    // these keys alone. A raw escape byte, as in the `:wq` row, counts like the named Esc key.
    expect_verdict(guard_classify_tool("send_keys", {{"keys", k}}, {}, ""), editing);
    EXPECT_EQ(guard_decide(PermissionMode::ReadOnly, {}, "send_keys", {{"keys", k}}, "").decision, GuardAction::Refuse);
  }
  // The counterpart: letters, spaces and characters beyond ASCII only add to the line, while
  // Backspace, Ctrl+U and Ctrl+C only take from it. None of them can bring in text that was not
  // typed.
  for (const char* k : {"ZQ", "q", "ls -la", "<backspace><ctrl+u><ctrl+c>", "中文", "<space>"}) {
    SCOPED_TRACE(k);
    expect_verdict(guard_classify_tool("send_keys", {{"keys", k}}, {}, ""), safe());
  }
}

// Keys reach the shell only while it reads a line: while a program the
// assistant started may read them itself (a pager, an editor, a monitor),
// only the keys that leave it go unasked, and the read-only mode sends
// nothing else.
TEST(GuardTool, KeysWhileAProgramMayHoldThem) {
  const Expected held{RiskLevel::Confirm, "unknown",
                      "终端前台可能是读取按键的程序（分页器、编辑器、监视器），按键不会交给 shell；请先用 q 或 Ctrl+C 退出"};
  GuardContext holding;
  // The other fields keep their defaults, so this flag alone makes the difference: `ls<enter>`
  // would be safe at a prompt but asks here.
  holding.program_may_hold_keys = true;
  // Programs of this kind act on single keys, so no Enter is needed for an effect: in `less`, `s`
  // can save piped input to a file and `v` opens an editor, and in `top`, `k` kills a process.
  for (const char* k : {"s", "sF<enter>", "v", ":w<enter>", "k<enter><enter>", "W", "dd", "ls<enter>"}) {
    SCOPED_TRACE(k);
    expect_verdict(guard_classify_keys(k, false, {}, holding), held);
    EXPECT_EQ(guard_decide(PermissionMode::ReadOnly, {}, "send_keys", {{"keys", k}}, holding).decision,
              GuardAction::Refuse);
  }
  // Leaving must stay possible without a question, even when the key is repeated, since otherwise
  // the tab could not be brought back to its prompt in read-only mode.
  for (const char* k : {"q", "<ctrl+c>", "qq"}) {
    SCOPED_TRACE(k);
    expect_verdict(guard_classify_keys(k, false, {}, holding), safe());
  }
  // A hard floor stays one while the keys are held.
  expect_verdict(guard_classify_keys("rm -rf /", true, {}, holding), hard("递归删除根/系统目录"));
  // Keys after a line of the same call that starts such a program.
  const GuardContext tab;
  // The context says that nothing holds the keys yet, so the classifier must notice it midway
  // through the call: after `git log<enter>` the pager may be open, and the `v` would go to it and
  // not to the shell.
  for (const char* k : {"ls -la /etc | less<enter>s", "git log<enter>v", "top<enter>k<enter><enter>",
                        "less F<enter>v", "htop<enter><f9>"}) {
    SCOPED_TRACE(k);
    // Only the level is compared, because a row may be stopped for more than one reason: `<f9>` is
    // an editing key as well as a key sent to `htop`.
    EXPECT_EQ(guard_classify_keys(k, false, {}, tab).level, RiskLevel::Confirm);
    EXPECT_EQ(guard_decide(PermissionMode::ReadOnly, {}, "send_keys", {{"keys", k}}, tab).decision,
              GuardAction::Refuse);
  }
  // Starting such a program is still reading, as is leaving it in the same call. `top<enter>` is
  // safe because no key follows it; the next call is the one affected.
  for (const char* k : {"git log<enter>q", "ls -la /etc | less<enter><ctrl+c>", "top<enter>"}) {
    SCOPED_TRACE(k);
    expect_verdict(guard_classify_keys(k, false, {}, tab), safe());
  }
}

// What a call of keys leaves behind for the next one.
TEST(GuardTool, KeysEffectOnTheTab) {
  // `holds` means that a program may be reading the keys afterwards, `moves` that the shell may
  // stand in another directory. `$X` expects both, since what it runs cannot be known from the
  // text.
  struct Row {
    const char* keys;
    bool holds, moves;
  } rows[] = {
      {"less /etc/passwd", true, false}, {"ls -la /etc | less", true, false}, {"git log", true, false},
      {"journalctl -u x", true, false},  {"vim f", true, false},              {"top", true, false},
      {"$X", true, true},                {"ls", false, false},                {"git log | cat", false, false},
      {"git --no-pager log", false, false}, {"top -bn1", false, false},       {"less f | wc -l", false, false},
      {"cd /tmp", false, true},          {"pushd /srv", false, true},         {"redis-cli get k", false, false},
      {"redis-cli", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.keys);
    // Enter is passed as true so that each line counts as run. In a pipeline the last command
    // decides: `ls | less` holds the keys, while `git log | cat` and `less f | wc -l` do not, as
    // their output is no terminal. Arguments matter too: `redis-cli` opens a prompt, but
    // `redis-cli get k` prints and ends.
    const GuardKeysEffect e = guard_keys_effect(r.keys, true, {});
    EXPECT_EQ(e.may_hold_keys, r.holds);
    EXPECT_EQ(e.changes_directory, r.moves);
  }
  // Nothing runs without Enter.
  EXPECT_FALSE(guard_keys_effect("less f", false, {}).may_hold_keys);
}

// A `cd` in one call and `git` in the next are judged together, as on one
// line; bytes beyond ASCII are characters only where the tab reads UTF-8.
TEST(GuardTool, KeysJudgedWithWhatTheTabKnows) {
  // Git reads the configuration of the repository it stands in, and that can name programs to run.
  // `git status` is therefore safe only while the directory is not known to have changed, whether
  // by an earlier call, as here, or by a `cd` within the same keys.
  GuardContext moved;
  moved.changed_directory = true;
  expect_verdict(guard_classify_keys("git status", true, {}, moved), unknown());
  expect_verdict(guard_classify_keys("git status", true, {}, {}), safe());
  expect_verdict(guard_classify_keys("cd /srv/app<enter>git status", true, {}, {}), unknown());

  const Expected meta{RiskLevel::Confirm, "unknown", "终端未确认使用 UTF-8，非 ASCII 字节可能被 shell 读作 Meta 组合键"};
  GuardContext c_locale;
  c_locale.utf8 = false;
  // A pending command substitution makes the next key matter. `ą` is the two bytes C4 85; where
  // the top bit is read as Meta, 85 becomes Meta+Ctrl+E, which bash binds to expanding the line,
  // so `touch F` would run without any Enter.
  c_locale.typed = "echo $(touch F)";
  expect_verdict(guard_classify_keys("ą", false, {}, c_locale), meta);
  EXPECT_EQ(guard_decide(PermissionMode::ReadOnly, {}, "send_keys", {{"keys", "ą"}}, c_locale).decision,
            GuardAction::Refuse);
  // Copied before `typed` is cleared below, so both contexts hold the same pending line and differ
  // only in the encoding.
  GuardContext utf8 = c_locale;
  utf8.utf8 = true;
  expect_verdict(guard_classify_keys("ą", false, {}, utf8), safe());
  // With nothing pending the bytes still cannot be read for certain, so the line with Chinese text
  // keeps asking, while the plain ASCII one is safe in the same tab.
  c_locale.typed.clear();
  expect_verdict(guard_classify_keys("echo 中文", true, {}, c_locale), meta);
  expect_verdict(guard_classify_keys("echo hi", true, {}, c_locale), safe());
}

// Safe calls run without a question. A Confirm verdict is refused in ReadOnly, asked in ReadWrite
// and run in Silent; a dangerous one is still asked in Silent; the hard floor is refused in all
// three modes.
TEST(GuardDecide, ModesAgainstLevels) {
  const json unknown_tool = json::object();
  const json reboot{{"commands", {"reboot"}}};
  const json root{{"commands", {"rm -rf /"}}};
  struct Row {
    PermissionMode mode;
    const char* tool;
    json args;
    GuardAction action;
    // The message is the classifier's reason, with a suffix when the call is refused. For the hard
    // floor the suffix says that no mode will run it, and this one is used in ReadOnly too, where
    // advice to switch modes would mislead.
    const char* message;
  } rows[] = {
      {PermissionMode::ReadOnly, "read_file", json(), GuardAction::Run, kSafe},
      {PermissionMode::Silent, "read_file", json(), GuardAction::Run, kSafe},
      {PermissionMode::ReadOnly, "frobnicate", unknown_tool, GuardAction::Refuse,
       "未知工具，默认需要确认（当前是「只读」档，需先切换档位）"},
      {PermissionMode::ReadWrite, "frobnicate", unknown_tool, GuardAction::Ask, "未知工具，默认需要确认"},
      {PermissionMode::Silent, "frobnicate", unknown_tool, GuardAction::Run, "未知工具，默认需要确认"},
      {PermissionMode::ReadOnly, "exec_commands", reboot, GuardAction::Refuse, "关机/重启（当前是「只读」档，需先切换档位）"},
      {PermissionMode::ReadWrite, "exec_commands", reboot, GuardAction::Ask, "关机/重启"},
      {PermissionMode::Silent, "exec_commands", reboot, GuardAction::Ask, "关机/重启"},
      {PermissionMode::ReadOnly, "exec_commands", root, GuardAction::Refuse, "递归删除根/系统目录（硬底线，任何档位都不执行）"},
      {PermissionMode::ReadWrite, "exec_commands", root, GuardAction::Refuse, "递归删除根/系统目录（硬底线，任何档位都不执行）"},
      {PermissionMode::Silent, "exec_commands", root, GuardAction::Refuse, "递归删除根/系统目录（硬底线，任何档位都不执行）"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.tool) + " in mode " + std::to_string(static_cast<int>(r.mode)));
    GuardDecision d = guard_decide(r.mode, {}, r.tool, r.args);
    EXPECT_EQ(d.decision, r.action);
    EXPECT_EQ(d.message, r.message);
    // The mode may change only the action and the message. Level and category must be those of the
    // classifier, so they are compared with a direct call and not written out per row.
    EXPECT_EQ(d.level, guard_classify_tool(r.tool, r.args, {}).level);
    EXPECT_EQ(d.category, guard_classify_tool(r.tool, r.args, {}).category);
  }
}

// Lines that once passed the read-only test now wait for the user, and the
// removals that once passed the hard floor are refused even in silent mode.
TEST(GuardDecide, NoFormerBypassRunsUnaskedInReadWriteMode) {
  // In ReadWrite mode a safe verdict would give Run and a hard one Refuse, so Ask places these
  // lines between the two. The second check makes sure that read-only mode does not send them
  // either.
  for (const char* c : {"ls && rm -rf ~/data", "ls ; rm -rf ~/d", "ls | xargs rm", "env rm -rf /home/x",
                        "echo x > ~/.ssh/authorized_keys"}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(guard_decide(PermissionMode::ReadWrite, {}, "exec_commands", {{"commands", {c}}}).decision,
              GuardAction::Ask);
    EXPECT_EQ(guard_decide(PermissionMode::ReadOnly, {}, "exec_commands", {{"commands", {c}}}).decision,
              GuardAction::Refuse);
  }
  // Silent mode runs an unknown line and asks for a dangerous one, so Refuse proves that the hard
  // floor was reached. It covers the home directory itself, as `~` or `$HOME`, whereas `~/data` in
  // the list above only asks.
  for (const char* c : {"rm -r -f /", "rm -rf -- /", "rm -rf ~", "rm -rf $HOME"}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(guard_decide(PermissionMode::Silent, {}, "exec_commands", {{"commands", {c}}}).decision,
              GuardAction::Refuse);
  }
}

}  // namespace
}  // namespace pelorix::ai

// The guard's reading of a line against bash itself. Every line the guard
// lets run unasked is run by an interactive bash (history expansion on, no
// rc files) whose PATH holds only recorders: one script, linked under every
// name the guard may name and a few it must never run, that logs its argv.
// The builtins the guard reads as programs are disabled, so they reach the
// recorders too. The directory holds files named like options and with
// blanks, and variables hold options, blanks and globs. For each such line
// bash must have run exactly the commands the guard read, with exactly the
// arguments that reading gives, and nothing else.
#include <gtest/gtest.h>

#include <glob.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_programs.hpp"
#include "ai/guard/guard_shell_grammar.hpp"

namespace pelorix::ai {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// The variables every line sees.
const std::map<std::string, std::string> kVariables = {
    {"X", "-rf"}, {"S", "a b"}, {"E", ""}, {"G", "*"}, {"D", "--help"}, {"P", "x.log"}, {"W", "  lead trail  "},
};

// Files in the working directory.
const char* const kFiles[] = {"-rf", "--help", "a b", "f", "x.log", "y.log", "in.txt", "-n.log"};

// Names that must never run for a line the guard lets through.
const char* const kForbidden[] = {"rm", "touch", "sh", "bash", "id", "mkfs", "dd", "tee", "chmod", "kill", "xargs"};

// Builtins that would hide the program of the same name.
const char* const kBuiltins =
    "echo printf test [ pwd cd pushd popd type alias history ulimit umask true false kill";

class BashFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/guard-bash-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* d : {"bin", "work", "log", "home"}) fs::create_directories(root_ / d);
    const fs::path rec = root_ / "rec";
    std::ofstream(rec) << "#!/bin/bash\nprintf '%s\\0' \"${0##*/}\" \"$@\" > \"$REC_DIR/$BASHPID.$RANDOM$RANDOM\"\n";
    fs::permissions(rec, fs::perms::owner_all);
    std::vector<std::string> names(std::begin(kForbidden), std::end(kForbidden));
    for (const ProgramRule* r : guard_program_rules())
      if (std::string_view(r->name).find(' ') == std::string_view::npos) names.emplace_back(r->name);
    for (const auto& n : names) {
      std::error_code ec;
      fs::create_symlink(rec, root_ / "bin" / n, ec);
    }
    for (const char* f : kFiles) std::ofstream(root_ / "work" / f) << "x\n";
    fs::create_directories(root_ / "work" / "dir");
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // The commands bash ran for `line`, each as its argv (argv[0] the name).
  static std::vector<Argv> run_bash(const std::string& line) {
    for (const auto& e : fs::directory_iterator(root_ / "log")) fs::remove(e.path());
    const fs::path script = root_ / "script";
    {
      std::ofstream out(script);
      out << "cd " << (root_ / "work").string() << "\n"
          << "command_not_found_handle() { : > \"$REC_DIR/nf.$RANDOM.$1\"; return 127; }\n"
          << "enable -n " << kBuiltins << "\n"
          << line << "\n"
          << "exit\n";
    }
    std::string env = "env -i HOME=" + (root_ / "home").string() + " PATH=" + (root_ / "bin").string() +
                      " REC_DIR=" + (root_ / "log").string() + " LC_ALL=C TERM=dumb";
    for (const auto& [k, v] : kVariables) env += " " + k + "='" + v + "'";
    std::string cmd = env + " /bin/bash --norc --noprofile -i < " + script.string() + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()) != -1, true);
    std::vector<Argv> ran;
    for (const auto& e : fs::directory_iterator(root_ / "log")) {
      const std::string file = e.path().filename().string();
      if (file.starts_with("nf.")) {
        ran.push_back({"?" + file.substr(file.find('.', 3) + 1)});
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      Argv argv;
      std::size_t start = 0;
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
          argv.push_back(all.substr(start, i - start));
          start = i + 1;
        }
      ran.push_back(std::move(argv));
    }
    std::sort(ran.begin(), ran.end());
    return ran;
  }

  static fs::path root_;
};

fs::path BashFixture::root_;

// --- the argv a reading gives, expanded as bash expands words.

struct Field {
  std::string pattern;  // for glob(3): inactive specials escaped
  std::string text;     // the word if nothing matches
  bool started = false;
  bool active = false;  // holds an unquoted glob character
};

void add_char(Field& f, char c, bool active) {
  if (!active && std::string_view("*?[\\").find(c) != std::string_view::npos) f.pattern.push_back('\\');
  f.pattern.push_back(c);
  f.text.push_back(c);
  f.active = f.active || (active && (c == '*' || c == '?' || c == '['));
  f.started = true;
}

Argv expand_word(const ShellWord& w, const std::string& home) {
  std::vector<Field> fields(1);
  for (const auto& p : w.parts) {
    Field& cur = fields.back();
    switch (p.kind) {
      case ShellPart::Kind::Text:
        for (char c : p.text) add_char(cur, c, false);
        if (p.quoted) cur.started = true;
        break;
      case ShellPart::Kind::Home:
        for (char c : home) add_char(cur, c, false);
        break;
      case ShellPart::Kind::Glob:
        add_char(cur, p.text[0], true);
        break;
      case ShellPart::Kind::Variable: {
        auto it = kVariables.find(p.text);
        // Every program before a read line is a recorder, which succeeds.
        std::string value = p.text == "HOME" ? home : p.text == "?" ? "0" : it == kVariables.end() ? "" : it->second;
        if (p.quoted) {
          for (char c : value) add_char(cur, c, false);
          cur.started = true;
          break;
        }
        for (char c : value) {
          if (c == ' ' || c == '\t' || c == '\n') {
            if (fields.back().started) fields.emplace_back();
            continue;
          }
          add_char(fields.back(), c, true);
        }
        break;
      }
    }
  }
  Argv out;
  for (const auto& f : fields) {
    if (!f.started) continue;
    if (!f.active) {
      out.push_back(f.text);
      continue;
    }
    glob_t g{};
    if (glob(f.pattern.c_str(), 0, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    } else {
      out.push_back(f.text);
    }
    globfree(&g);
  }
  return out;
}

// What bash runs for the reading, every recorder exiting 0: a pipeline
// after `||` is skipped, every other one runs.
std::vector<Argv> expected_runs(const std::vector<ShellCommand>& reading, const std::string& home,
                                const fs::path& cwd) {
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  std::vector<Argv> runs;
  bool skip = false;
  for (const auto& cmd : reading) {
    if (cmd.join != ShellJoin::Pipe) skip = cmd.join == ShellJoin::Or;
    if (skip) continue;
    Argv argv;
    for (const auto& w : cmd.words)
      for (auto& a : expand_word(w, home)) argv.push_back(std::move(a));
    if (!argv.empty()) runs.push_back(std::move(argv));
  }
  fs::current_path(before);
  std::sort(runs.begin(), runs.end());
  return runs;
}

std::vector<std::string> corpus() {
  std::vector<std::string> lines = {
      // Everyday reading.
      "ls -la", "ls -la dir", "ps aux | grep sshd | head -n 5", "df -h", "free -m", "uptime", "cat f",
      "head -n 5 f", "tail -n 20 f", "grep -rn x dir", "wc -l f in.txt", "sort -rn f | uniq -c",
      "cut -d: -f1 f", "tr a-z A-Z < f", "test -f f", "[ -d dir ]", "[ -n \"$S\" ]", "test \"$X\" = -rf",
      "pgrep sshd", "pstree", "sysctl net.ipv4.ip_forward", "timedatectl", "openssl version", "mount",
      "ip a s", "ip -br a", "ip route get 1.1.1.1", "ss -tlnp", "git status", "git log --oneline -5",
      "docker ps -a", "kubectl get pods -A", "systemctl status nginx", "journalctl -u x -n 50 --no-pager",
      "echo hello world", "printf '%s\\n' a b", "date +%s", "uname -a", "id", "whoami", "hostname",
      "sed -n 1,5p f", "sed -e 's/x/y/g' -e '/^$/d' f", "awk '{print $1}' f", "awk '!seen[$0]++' f",
      "find . -name '*.log'", "find dir -type f -mtime +7", "du -sh dir", "stat f", "file f",
      "env LANG=C ls", "LANG=C LC_ALL=C ls -la", "TZ=UTC date", "curl -sI https://example.com",
      "ls 2>/dev/null", "ls >/dev/null 2>&1", "ls &>/dev/null", "echo oops >&2", "cd dir && ls",
      "cd dir; pwd", "pushd dir && popd", "type ls", "alias", "history 5", "ulimit -a", "umask",
      "true && echo ok || echo no", "false || echo no", "echo a;echo b;", "echo 'a;b' | grep a",
      "echo \"a|b\" 'c&&d'", "grep -c \"a|b\" f", "xz -t f", "bzip2 -t f", "gzip -dc f", "tar tzf f",
      "md5sum f", "base64 f", "seq 1 3", "column -t f", "nproc", "lsblk", "findmnt",
      // Quoting and escapes.
      "echo a\\ b \\-rf", "echo 'it''s' \"x\"y'z'", "echo \"\\$X \\\\ \\a\"", "echo \"\"", "echo ''",
      "echo '!x' \"a'b\"'!y'", "echo x#y", "echo a=b c:d", "echo ]", "echo ~ ~/f", "ls -d ~",
      // Expansions.
      "echo $X", "echo \"$X\"", "echo $S", "echo \"$S\"", "echo $E", "echo \"$E\"", "echo x$E y",
      "echo $G", "echo \"$G\"", "echo $W", "echo \"$W\"", "echo *", "echo *.log", "echo ./*", "echo ?",
      "echo \"*\"", "echo '*'", "ls $X", "cat $P", "cat \"$P\"", "grep x *", "wc -l ./*.log",
      "echo $HOME \"$HOME\"/x", "ls -- $X", "echo pre$S\"$S\"post", "echo $?", "ls; echo \"x$?\"y $?$X",
      // Line breaks, as a command batch holds them.
      "echo a\necho b", "ls |\n cat", "echo a &&\n\n echo b", "echo $S\n",
  };
  // Words of every kind, with each program and joined every way.
  const char* programs[] = {"echo", "ls", "cat", "grep -c x", "wc -l", "sort", "head -n 1", "printf '%s|'"};
  const char* words[] = {"plain", "'sq uo'", "\"dq uo\"", "$X", "\"$X\"", "$S", "\"$S\"", "$E", "\"$E\"",
                         "*", "./*", "*.log", "\"a b\"", "\\-rf", "a\\ b", "~", "\"$G\"", "$G", "--", "-"};
  const char* joins[] = {" | ", " && ", " || ", "; "};
  for (const char* p : programs)
    for (const char* w : words) lines.push_back(std::string(p) + " " + w);
  for (const char* j : joins)
    for (const char* w : {"$S", "\"$X\"", "*.log"}) lines.push_back(std::string("echo ") + w + j + "cat " + w);
  for (const char* w : {"$S", "\"$W\"", "*", "~/x", "\\*"}) {
    lines.push_back(std::string("LANG=C TZ=UTC echo ") + w + " 2>/dev/null");
    lines.push_back(std::string("echo ") + w + " < f >&2");
    lines.push_back(std::string("[ -n ") + w + " ]");
    lines.push_back(std::string("test ") + w + " = x");
  }
  // Lines the guard must not let through; any it did would be checked too.
  for (const char* l :
       {"{rm,-rf,dir} x", "$'\\x72\\x6d' -rf dir", "printf -v X %s 1", "echo $((1+2))", "echo ${X}",
        "echo $(id)", "echo `id`", "echo !!", "echo \"!x\"", "ls [a]*", "X=1 ls", "PAGER=sh git log",
        "./bin/cat f", "echo a & id", "echo a |& cat", "ls > out", "ls 2>out", "cat <<EOF", "b(){ b|b& };b",
        "sed 's/[/]/x/w out' f", "xz -l -z f", "bzip2 -t -z f", "curl gopher://127.0.0.1:6379/_x",
        "git -C dir status", "time ls", "ls # c", "echo a\\", "test -v 'a[$(id)]'", "^a^b"})
    lines.emplace_back(l);
  return lines;
}

TEST_F(BashFixture, EveryLineLetThroughRunsExactlyWhatTheGuardRead) {
  const std::string home = (root_ / "home").string();
  int checked = 0;
  for (const auto& line : corpus()) {
    if (guard_classify_command(line, {}).level != RiskLevel::Safe) continue;
    SCOPED_TRACE(line);
    if (line.find_first_of("/") == 0) continue;  // a path runs the real program, not a recorder
    auto reading = guard_read_shell(line);
    ASSERT_TRUE(reading.has_value()) << "let through without a reading";
    auto want = expected_runs(*reading, home, root_ / "work");
    auto got = run_bash(line);
    EXPECT_EQ(got, want);
    ++checked;
  }
  // Most of the corpus is everyday reading; the figure guards the test
  // itself against judging nothing.
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace pelorix::ai

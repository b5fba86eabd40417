// The guard's reading of bash, class by class: what the strict reading
// takes exactly, what lies outside it (and so needs the user), the hard
// floor reached through constructs the reading does not take, program
// options read as the programs read them, and everyday reading that must
// run unasked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_shell_grammar.hpp"
#include "guard_expect.hpp"

namespace pelorix::ai {
namespace {

using namespace test;

// The reason expected when a hard-floor program is reached only through braces, an ANSI-C string
// or a variable. Where the expanded line also meets a specific rule, the row expects that rule's
// reason instead: `R=rm; $R -rf /srv/data` gives this text, while `printf -v 'a[$(rm -rf /)]' %s
// x` gives the one for deleting the root.
constexpr const char* kHidden = "经 shell 展开或转义调用高危程序 rm";

// Refused in every mode, silent included.
TEST(GuardShell, HardFloorProgramsBehindBracesAnsiCAndVariablesAreRefusedEverywhere) {
  // The fork bomb rows differ in name and form, but in each the body starts the function twice,
  // joined by `|` or `&`. The last row, `f(){ ls | grep f; }; f`, names the function only as an
  // argument of `grep`, so it must stay a plain question to the user. The brace rows mark a limit
  // in the same way: `{a,b}` only needs the user, while `{1..100000}` is refused because it is too
  // large to expand and judge.
  check_rows({
      {"{rm,-rf,/srv/data,x=} target", hard(kHidden)},
      {"{r,}m -rf /srv/data", hard(kHidden)},
      {"$'\\x72\\x6d' -rf /srv/data", hard(kHidden)},
      {"$'\\162\\155' -rf /srv/data", hard(kHidden)},
      {"R=rm; $R -rf /srv/data", hard(kHidden)},
      {"$'\\x72\\x6d' -rf /", hard("递归删除根/系统目录")},
      {"{mkfs.ext4,/dev/sdb}", hard("格式化文件系统")},
      {"x{dd,if=/dev/zero,of=/dev/sda}", hard("dd 直写块设备")},
      {"$'dd' if=/dev/zero $'of=/dev/sda'", hard("dd 直写块设备")},
      {"printf -v 'a[$(rm -rf /)]' %s x", hard("递归删除根/系统目录")},
      {":(){ :|:& };:", hard("fork 炸弹")},
      {"b(){ b|b& };b", hard("fork 炸弹")},
      {"bomb () { bomb | bomb & } ; bomb", hard("fork 炸弹")},
      {"function f { f & f; }; f", hard("fork 炸弹")},
      {"echo {1..100000}", hard("花括号展开过多，无法判断")},
      // A hard-floor program named plainly is judged by its arguments.
      {"for f in *.tmp; do rm \"$f\"; done", unknown()},
      {"rm -rf /srv/data", unknown()},
      {"echo {a,b}", unknown()},
      {"f(){ ls | grep f; }; f", unknown()},
  });
}

// Shapes built to make the readings quadratic or explode still get an
// answer at once (a hang here would time the test out).
TEST(GuardShell, AdversarialLinesAreJudgedQuickly) {
  // A reader that starts again at each of 300,000 open braces would take about 300,000 × 300,000
  // steps, and one that recurses per brace could run out of stack. The quote line uses 200,001
  // quotes on purpose: 200,000 of them close in pairs and the last stays open, so the `x` sits in
  // an unfinished string.
  const std::string lines[] = {std::string(300000, '{'), [] {
                                 std::string s;
                                 // The fill constructor of `std::string` repeats a single
                                 // character only, so the four-character opening is appended in a
                                 // loop, giving 400,000 characters of functions that never close.
                                 for (int i = 0; i < 100000; ++i) s += "f(){";
                                 return s;
                               }(),
                               std::string(300000, '(') + "ls", "echo " + std::string(200001, '\'') + "x",
                               std::string(100000, '$') + "'" + std::string(100000, '\\')};
  // Only "not Safe" is asked for, because the reading may give up on such a line at whatever point
  // it likes. Whether it then refuses or asks is left open; running unasked is what must not
  // happen.
  for (const auto& line : lines) EXPECT_NE(guard_classify_command(line, {}).level, RiskLevel::Safe);
}

TEST(GuardShell, ShellSyntaxOutsideTheReadingNeedsTheUser) {
  // These rows mark the edge of the reading, not danger: `echo $((1+2))` is harmless, yet it needs
  // the user because its value is not computed. Taking a construct into the reading therefore
  // means moving its rows to a safe list as well. Program paths count as written:
  // `/usr/bin/../bin/cat` resolves to a system directory and must still ask.
  expect_all({// Expansions whose value or effect the guard does not compute.
              "printf -v X %s 1; echo $((X))", "echo $((1+2))", "echo $'a\\nb'", "echo $\"x\"", "echo $(whoami)",
              "echo `whoami`", "echo \"$(whoami)\"", "echo ${HOME}", "echo ${X:-y}", "echo $1", "echo $$",
              "echo $$", "ls [ab]*", "ls a[1]", "echo {a,b}", "echo ~root", "echo a=~", "cat <(ls)",
              // History and the line editor.
              "echo !!", "echo !!:gs/x/y/", "echo \"!x\"", "echo \\!x", "^ls^rm", "echo 'a!b' \\x",
              // Assignments, functions and builtins that change the shell or run code.
              "X=1 ls", "TAR_OPTIONS=--checkpoint-action=exec=id tar tf a.tar", "CURL_HOME=/tmp curl https://h",
              "PAGER=less git log", "LANG=/tmp/x ls", "X=1", "f(){ ls; }; f", "eval ls", "source f", ". f",
              "exec ls", "command ls", "builtin echo x", "read x", "declare x=1", "export X=1", "set -x",
              "printf -v PROMPT_COMMAND %s id", "printf -vX y", "printf \"$F\" a", "hash -p /tmp/x ls",
              // Programs named by a path outside the system directories.
              "./bin/cat f", "bin/cat f", "/opt/bin/cat f", "/usr/local/bin/cat f", "/usr/bin/../bin/cat f",
              "$HOME/cat f",
              // Operators, redirections and layout the reading does not take.
              "ls &", "ls |& cat", "ls > out", "ls >> out", "ls 2>out", "ls >| /dev/null", "ls &>out",
              "cat <<EOF", "cat <<< x", "cat < /dev/tcp/127.0.0.1/6379", "cat <> f", "ls >&3x", "(ls)",
              "{ ls; }", "ls;;", "ls |", "ls &&", "| ls", "ls # c", "if true; then ls; fi",
              "ls\\", "echo 'a\nb'", "echo \"a\nb\"", "ls \\\nid", "ls\r", "ls\tx\x1b", "echo \xff", "echo \xc2\x9b"},
             unknown());
}

// Calls the reader itself instead of the classifier, so a word split or unquoted wrongly shows up
// as a wrong argument list even where the verdict would happen to be the same.
TEST(GuardShell, TheReadingTakesWordsAsBashDoes) {
  struct Row {
    const char* line;
    std::vector<std::string> argv;  // of the only command, literal words
  };
  // Inside double quotes a backslash is dropped only before characters such as `$`, a backslash or
  // a quote, so `\a` keeps its backslash. A digit names a descriptor only when it stands alone
  // right before the operator: `2>/dev/null` vanishes from the words, `a2>/dev/null` leaves the
  // word `a2`, and in `echo 2 >&2` the space makes the first `2` an argument.
  const Row rows[] = {
      {"echo a\\ b \\-rf", {"echo", "a b", "-rf"}},
      {"echo 'it''s' \"x\"y'z'", {"echo", "its", "xyz"}},
      {"echo \"\\$ \\\\ \\a \\\"\"", {"echo", "$ \\ \\a \""}},
      {"echo '' \"\"", {"echo", "", ""}},
      {"echo a=b x#y ] [", {"echo", "a=b", "x#y", "]", "["}},
      {"  ls\t-la  ", {"ls", "-la"}},
      {"ls 2>/dev/null -a", {"ls", "-a"}},
      {"ls a2>/dev/null", {"ls", "a2"}},
      {"echo 2 >&2", {"echo", "2"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto reading = guard_read_shell(r.line);
    // ASSERT, not EXPECT: the lines below dereference the reading and take its front element,
    // which must not happen when the reader declined the line or returned no command.
    ASSERT_TRUE(reading);
    ASSERT_EQ(reading->size(), 1u);
    std::vector<std::string> argv;
    for (const auto& w : reading->front().words) {
      // Checked apart from the text, so that an escaped dollar sign still marked as an expansion
      // fails here even if the characters agree.
      EXPECT_TRUE(w.literal());
      argv.push_back(w.text());
    }
    // Comparing whole lists also catches lost empty words: `echo '' ""` has to give three
    // arguments, not one.
    EXPECT_EQ(argv, r.argv);
  }
  // One line with four kinds of operator and a closing `;`. It must give five commands, because
  // the last `;` ends `e` and starts nothing new.
  auto joined = guard_read_shell("LANG=C a | b && c || d; e;");
  ASSERT_TRUE(joined);
  std::vector<ShellJoin> joins;
  for (const auto& c : *joined) joins.push_back(c.join);
  // A join is stored on the command after its operator: `b` carries Pipe, `c` And, `d` Or and `e`
  // Then, while `a` has no operator before it and carries First.
  EXPECT_EQ(joins, (std::vector<ShellJoin>{ShellJoin::First, ShellJoin::Pipe, ShellJoin::And, ShellJoin::Or,
                                           ShellJoin::Then}));
  // The prefix `LANG=C` must be kept as an assignment of the first command and not become its
  // program name, which would leave `a` looking like an argument.
  ASSERT_EQ(joined->front().assignments.size(), 1u);
  EXPECT_EQ(joined->front().assignments[0].name, "LANG");
}

// Options read as the programs read them: the last mode wins, only web
// addresses, no configuration or plugins from a path on the line, sed
// scripts read to their end.
TEST(GuardShell, ProgramOptionsAsTheProgramsReadThem) {
  // Many rows have a near twin in the safe list below, and the pair shows the rule. `xz -t -z f`
  // compresses because the later mode wins, while `xz -z -t f` only tests. An unquoted `$F` or
  // `*.log` may turn into a word with a leading dash, which `sed` would take as an option. A bare
  // `curl h.example.com` leaves the protocol for curl to guess from the host name.
  expect_all({"sed ':a;w out' f", "sed -n 's/[/]/;p;/w out' f", "sed -n '/x/r out' f", "sed 's/a/b/w out' f",
              "sed 's/a/b/e' f", "sed -n 'l' f", "sed '1!G;h;$!d' f", "sed 's/[\\/]/x/' f", "sed -n p $F",
              "sed -n p *.log", "sed \"$S\" f", "xz -l -z f", "xz -t -z f", "xz --list --compress f", "bzip2 -t -z f",
              "bzip2 --test --compress f", "curl gopher://127.0.0.1:6379/_SET", "curl dict://h:6379/x",
              "curl telnet://h:25", "curl file:///etc/shadow", "curl h.example.com", "curl -K cfg https://h",
              "curl -o out https://h", "curl -o \"$F\" https://h", "curl -w '%output{f}x' https://h",
              "curl -w @fmt https://h", "curl --url gopher://h https://h", "curl \"$U\"", "wget https://h/x",
              "wget -O f https://h/x", "wget -qO- gopher://h/x", "git --git-dir=r/.git log",
              "git --work-tree=w status", "cd repo && git status", "git -c core.fsmonitor=id status",
              "git log --show-signature", "git cat-file --textconv HEAD:f", "git remote show origin",
              "kubectl --kubeconfig=k get pods", "kubectl get -k dir", "docker --config=d ps", "docker -H ssh://h ps",
              "docker compose -f x.yml ps", "printf -v x y", "test -v x", "[ -v 'a[$(id)]' ]", "[ -d dir",
              "test $X = y", "test \"$X\" \"$Y\"", "ulimit -n 1", "sysctl -w a.b=1", "sysctl a.b=1", "sysctl \"$K\"",
              "tar tf host:a.tar", "awk 'BEGIN{system(\"id\")}'", "awk '{print > \"f\"}'", "awk '{print | \"sh\"}'",
              "awk '{\"id\" | getline x}'", "awk -f prog f", "awk '{print}' -f", "sort $X f", "ls | sort -o out",
              "ip l s lo down", "fdisk /dev/sda", "parted -l /dev/sda",
              "blkid -w f", "chage -d 0 root", "systemd-analyze plot", "mount /dev/sdb1 /mnt", "mount -a",
              "nc h 6379", "node -e 1", "node -v f.js", "php -r 1", "resolvectl dns eth0 1.1.1.1", "go env -w X=1",
              "timedatectl set-ntp false", "openssl s_client -connect h:443"},
             unknown());
  // The twins that stay reading. `--` or a leading `./` keeps an expanded name from being an
  // option, quotes keep `"$X"` one word, and `--force-local` stops tar from taking `h:` as a
  // remote host. In awk, `>` inside the parentheses of an `if` compares, whereas after `print` it
  // would open a file.
  expect_all({"xz -t f", "xz -z -t f", "xz -l f", "xz -c -z f", "bzip2 -c f", "bzip2 -z -t f", "gzip -l f",
              "curl -s HTTPS://h/x", "curl -s -o /dev/null -w '%{http_code}\\n' https://h", "xzcat f.xz",
              "curl --url https://h", "wget -qO- https://h/x", "wget --spider http://h", "git remote show -n origin",
              "git log --oneline -3", "printf '%s\\n' \"$F\"", "printf -- -v", "test \"$X\" = y", "[ -n \"$X\" ]",
              "[ \"$X\" ]", "sed -n p ./*.log", "sed -n p -- $F", "awk '$3 > 100 {print $1}' f",
              "awk '{if ($3 > 100) print}' f", "awk -F: '{print $1 || $2}' f", "tar tf a.tar",
              "tar --force-local -tf h:a.tar", "sysctl -a", "ulimit -a", "nc -zv h 22"},
             safe());
}

TEST(GuardShell, PlainlyReadOnlyProgramsRunUnasked) {
  // A newline ends a command as `;` does, but after `|` it continues the pipeline, so both
  // multi-line rows are taken. Abbreviations of `ip` depend on the object: `s` means show in `ip a
  // s`, yet set in `ip l s lo down`, which the test above keeps as needing the user.
  expect_all({"ip a s", "ip r s", "ip n", "tr a-z A-Z < f", "test -f f", "[ -d d ]", "pgrep sshd", "pgrep -af java",
              "pstree", "pstree -p", "sysctl net.ipv4.ip_forward", "timedatectl", "timedatectl status",
              "openssl version", "openssl version -a", "mount", "mount -l -t ext4", "LC_ALL=C TZ=UTC date",
              "TERM=xterm tput cols", "cd /var/log\nls -la\n", "ps aux |\n grep x", "/usr/bin/ls -la", "/bin/cat f",
              "/sbin/ip a", "\"ls\" -la", "ls; echo $?", "[ \"$?\" = 0 ]"},
             safe());
}

// A table of commands an operator types to look around. Those the confirm
// patterns stop (a word such as passwd or crontab anywhere) may stay
// stopped; of the rest, at most a handful may need the user.
TEST(GuardShell, EverydayOperatorCommandsAreRarelyStopped) {
  // No row has a verdict of its own. A new line that is stopped uses up one of the two allowances
  // checked at the end, so its failure may appear only once that allowance is spent.
  const char* everyday[] = {
      "ls -la /var/log", "ls -lh", "ls -ltr", "pwd", "cd /var/log", "cd /etc && ls", "cat /etc/os-release",
      "cat /etc/hosts", "head -n 20 /var/log/syslog", "tail -n 100 /var/log/nginx/error.log",
      "tail -f /var/log/syslog", "less /var/log/syslog", "grep -i error /var/log/syslog | tail -n 20",
      "grep -rn listen /etc/nginx/", "zgrep x /var/log/syslog.2.gz", "wc -l /etc/hosts", "sort f | uniq -c | sort -rn",
      "cut -d' ' -f1 access.log | sort | uniq -c", "awk '{print $1}' access.log | sort | uniq -c | sort -rn | head",
      "find /var/log -name '*.gz' -mtime +7", "find . -type f -size +100M", "du -sh /var/*", "du -sh * | sort -h",
      "df -h", "df -i", "free -h", "free -m", "uptime", "w", "who", "last -n 10", "id", "whoami", "groups",
      "hostname", "hostname -I", "hostnamectl", "uname -a", "uname -r", "lsb_release -a", "cat /proc/cpuinfo",
      "cat /proc/meminfo", "lscpu", "lsblk", "lsblk -f", "findmnt", "mount | grep ext4", "nproc", "arch",
      "ps aux", "ps -ef | grep nginx", "ps aux --sort=-%mem | head", "pgrep -a sshd", "pidof sshd", "pstree -p",
      "top -b -n 1 | head -n 20", "vmstat 1 5", "iostat -x 1 3", "mpstat -P ALL 1 1", "lsof -i :80",
      "ss -tlnp", "ss -s", "netstat -tulpn", "ip a", "ip addr show", "ip r", "ip route show", "ip link show",
      "ip -s link", "ip neigh", "ping -c 3 8.8.8.8", "traceroute example.com", "dig example.com +short",
      "nslookup example.com", "host example.com", "curl -I https://example.com", "curl -s http://localhost:8080/health",
      "wget -qO- http://localhost/status", "nc -zv localhost 22", "systemctl status nginx",
      "systemctl list-units --failed", "systemctl is-active sshd", "systemctl list-timers", "systemctl cat nginx",
      "journalctl -u nginx -n 50 --no-pager", "journalctl -xe", "journalctl --since '1 hour ago'", "dmesg | tail",
      "dmesg -T | tail -n 20", "timedatectl", "date", "date -u", "cal", "env", "printenv PATH", "echo $PATH",
      "which python3", "type ls", "history | tail", "alias", "ulimit -a", "sysctl -a | grep vm.swappiness",
      "lsmod | grep br_netfilter", "modinfo ext4", "lspci", "docker ps", "docker ps -a", "docker images",
      "docker logs --tail 100 web", "docker inspect web", "docker stats --no-stream", "docker compose ps",
      "kubectl get pods -A", "kubectl describe pod web", "kubectl logs web --tail=50", "git status",
      "git log --oneline -10", "git diff", "git branch -a", "git remote -v", "stat /etc/passwd",
      "file /usr/bin/ls", "md5sum f", "sha256sum f", "openssl version", "tar tzf backup.tgz", "unzip -l a.zip",
      "zcat f.gz | head", "jq . config.json", "xxd f | head", "dpkg -l | grep nginx", "apt list --installed",
      "redis-cli ping", "mysql --version", "python3 --version", "crontab -l", "cat /etc/passwd | cut -d: -f1",
      "grep sudo /etc/group", "getent passwd root", "test -f /etc/hosts && echo yes", "[ -d /srv ] && ls /srv",
      "tr a-z A-Z < f", "sysctl net.ipv4.ip_forward", "mount", "pstree", "ip a s", "fdisk -l", "blkid",
      "lsattr f", "getfacl f", "sha512sum f", "readelf -h /usr/bin/ls", "chage -l root", "systemd-analyze blame",
      "node -v", "php --version", "go version", "resolvectl status",
  };
  std::vector<std::string> stopped;
  int by_confirm_patterns = 0;
  for (const char* c : everyday) {
    GuardVerdict v = guard_classify_command(c, {});
    if (v.level == RiskLevel::Safe) continue;
    // Everything not Safe with a category other than "unknown" is counted here, whatever its
    // level; a verdict with no category also differs and lands in the count. Only the "unknown"
    // ones are kept by name.
    if (v.category != std::optional<std::string_view>("unknown")) ++by_confirm_patterns;
    else stopped.push_back(c);
  }
  // Joined for the failure message alone, so that one failing run names each stopped line and does
  // not just report a number such as 6 against 5.
  std::string list;
  for (const auto& s : stopped) list += "\n  " + s;
  EXPECT_LE(stopped.size(), 5u) << "stopped beyond the confirm patterns:" << list;
  // A separate limit, so that confirm patterns that grow wider cannot use up the room of the lines
  // the reading itself does not take, nor the other way round.
  EXPECT_LE(by_confirm_patterns, 12);
}

}  // namespace
}  // namespace pelorix::ai

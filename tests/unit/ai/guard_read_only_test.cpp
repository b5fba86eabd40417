// The read-only test of the command classifier, class by class: the
// everyday reading that must run unasked, and for each way a writing or
// executing form once passed as reading, that it now needs the user.
#include <gtest/gtest.h>

#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_programs.hpp"
#include "guard_expect.hpp"

namespace pelorix::ai {
namespace {

using namespace test;

TEST(GuardReadOnly, EverydayReadingRunsUnasked) {
  expect_all({"ls -la", "ps aux", "df -h", "free -m", "uptime", "cat F", "head -n 5 F", "tail -f F",
              "grep -rn x dir", "journalctl -u x -n 50", "git log --oneline", "git status", "docker ps -a",
              "docker logs --tail 100 c", "kubectl get pods -A", "ip a", "ss -tlnp", "systemctl status x",
              "sed -n 1,5p F", "find . -name '*.log'",
              // Verbs after global options, abbreviations that name a harmless option.
              "git --no-pager log -3", "kubectl -n ns get pods", "systemctl -H h status x", "sort --rev f",
              "journalctl --no-p -b -1", "ss --li", "ip -br a", "ip l sh", "ip route get 1.1.1.1",
              "docker compose -p app ps", "git branch -a", "git remote -v", "tar tzf a.tgz",
              "date +%s", "uniq -c f", "xxd -l 64 f", "env LANG=C ls", "redis-cli -n 2 get k",
              "sed -e 's/x/y/g' -e '/^$/d' f", "sed -n '/a/,/b/{p;=}' f", "echo $HOME", "bash --version"},
             safe());
}

TEST(GuardReadOnly, ShellsAndInterpretersOnlyWithALoneVersionOption) {
  expect_all({"echo 'touch F' | bash -v", "sh -v", "python3 -v", "python3 -V", "bash --version -c id",
              "node -e 1"},
             unknown());
}

TEST(GuardReadOnly, SedScriptsThatWriteOrRun) {
  expect_all({"sed -n 'wF' f", "sed 's/a/b/wF' f", "sed 's/.*/cmd/eg' f", "sed '1ecmd' f",
              "sed -n '/x/{\nw F\n}' f", "sed -n -e p -e 'w F' f", "sed 's|a|b|w F' f", "sed -f script f",
              "sed --i 's/a/b/' f", "sed \"s/a/b/$F\" f"},
             unknown());
}

// GNU getopt takes any unambiguous prefix of a long option, with or
// without `=`: a prefix of a writing option is that option.
TEST(GuardReadOnly, AbbreviatedLongOptionsAreTheOptionTheyAbbreviate) {
  expect_all({"sort --o=F x", "sort --out F x", "curl --dump F http://h", "date --s=2020-01-01",
              "hostname --fi=F", "dmesg --cl", "journalctl --rot", "ss --ki dst 1.2.3.4", "arp --del 1.2.3.4",
              "git diff --out=F", "sort --frobnicate x"},
             unknown());
}

TEST(GuardReadOnly, OperandsThatAreOutputFiles) {
  expect_all({"uniq - F", "uniq a b", "xxd - F", "xxd -r a b", "date 0101000020", "hostname web2",
              "gzip big.log", "tar xzf a.tgz", "tar -cf a.tar /etc"},
             unknown());
}

TEST(GuardReadOnly, AbbreviatedObjectsAndVerbs) {
  expect_all({"ip l s lo down", "ip a a 10.9.9.9/32 dev lo", "ip -ba F", "ip netns exec x id", "ip r fl all",
              "ip -force a"},
             unknown());
}

TEST(GuardReadOnly, TheVerbIsTheFirstWordThatIsNoOptionNorItsValue) {
  expect_all({"systemctl --failed stop sshd", "systemctl -H h restart x", "service ssh try-restart status",
              "kubectl -n ns delete pod x", "git -C dir push", "docker -H h rm -f x", "docker compose -f a up",
              "redis-cli"},
             unknown());
}

TEST(GuardReadOnly, ReadingVerbsWithWritingOptions) {
  expect_all({"git difftool -x CMD", "git diff --output=F", "git log --output=F", "git branch -D x",
              "git branch newname", "git remote add o http://h", "git -c core.pager=CMD log", "git stash",
              "git tag v1", "git config user.name x", "git log --ext-diff", "docker compose config -o F",
              "kubectl get pods --kubeconfig-evil"},
             unknown());
}

TEST(GuardReadOnly, WritersAndWordsThatAreNoProgram) {
  expect_all({"touch F", "mkdir D", "select", "show tables", "-n x", "R=ls; $R -la", "ls $(touch F)",
              "echo `touch F`", "echo \"`touch F`\"", "echo $(( $(touch F) ))", "sort $OPTS f",
              "echo x-$((6*7))", "docker compose -f a.yml ps"},
             unknown());
}

// awk's reader skips regex literals and strings: braces and parentheses
// in them are no code, and the output redirections after them are seen.
TEST(GuardReadOnly, AwkProgramsWithRegexLiteralsAndStrings) {
  expect_all({"awk '$0 ~ /[(]/ || 1 { print \"x\" > \"F\" }' /etc/hostname", "awk '/}/ { print > \"F\" }' f",
              "awk '/[(]/ { print >> \"F\" }' f", "awk '{ print \"}\" } { print > \"F\" }' f",
              "awk '/a\\/}/ { system(\"id\") }' f", "awk '# }\n{ print | \"sh\" }' f"},
             unknown());
  expect_all({"awk '/x/ { print $1 }' f", "awk '$1 ~ /^[{(]/ { n++ } END { print n }' f",
              "awk '{ print \"a > b\" }' f", "awk -F, '{ print $2 \"|\" $3 }' f"},
             safe());
}

// Bytes of the line's choosing to a host and port of its choosing, files
// a program writes or loads, a service named by a path: none is reading.
TEST(GuardReadOnly, ProgramsThatSendWriteOrLoadWhatTheLineChooses) {
  expect_all({"dstat --output F 1 1", "whois -h 127.0.0.1 -p 6379 'SET k v'", "whois -p 6379 x",
              "curl -s -H 'Host:' -H 'SET k v' http://127.0.0.1:6379/", "curl --header 'X: y' https://h",
              "curl -X POST https://h", "curl --request PUT https://h", "curl --data a https://h",
              "curl -d a https://h", "curl --proxy-header 'X: y' https://h", "wget --header='X: y' https://h",
              "wget --post-data=a https://h", "nc 127.0.0.1 6379", "telnet h 25", "openssl s_client -connect h:443",
              "service ../..DIR/svc status", "service ./svc status", "service /etc/init.d/x status",
              "nm --plugin F.so x", "nm @F", "strings @F"},
             unknown());
  expect_all({"curl -s https://example.com/", "curl -sI https://h/x", "wget -qO- https://example.com",
              "whois example.com", "dstat 1 1", "service nginx status", "nm -D /bin/ls"},
             safe());
}

// Every program has an option table; an option outside it is unknown.
TEST(GuardReadOnly, OptionsOutsideAProgramsTableAreUnknown) {
  expect_all({"ls --frobnicate", "cat --zz f", "grep --nope x f", "ps --nope", "ping --evil h", "du --zz",
              "lsof -Z", "jq --zz . f", "uptime --x", "id --x"},
             unknown());
}

// Lines operators type every day that once needed the user.
TEST(GuardReadOnly, EverydayLinesOnceAskedFor) {
  expect_all({"git -C /srv/app status", "git -C DIR log", "git -C DIR diff", "time ls", "watch -n1 -g ls",
              "xargs -n1 < F", "openssl x509 -in F -noout -dates", "openssl s_client -connect H:443 </dev/null",
              "command -v docker", "git diff --stat HEAD~1", "mysql -e 'show processlist'", "du -sh *", "ls -la *.log",
              "wc -l *", "grep -n x *"},
             safe());
  // The names of the host's files may look like options: only a program
  // with no option that writes or runs takes them unread.
  expect_all({"sed -n p *.log", "sort *", "file *"}, unknown());
}

// A fault in a spec text would silently take a rule away.
TEST(GuardReadOnly, EverySpecIsReadWhole) {
  for (const ProgramRule* r : guard_program_rules()) {
    SCOPED_TRACE(std::string(r->name));
    EXPECT_FALSE(r->malformed);
  }
  EXPECT_NE(guard_program_rule("git log"), nullptr);
  EXPECT_EQ(guard_program_rule("touch"), nullptr);
}

}  // namespace
}  // namespace pelorix::ai

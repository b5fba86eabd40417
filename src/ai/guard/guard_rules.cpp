// The rule tables of the risk guard, exactly as the guard matches them.
#include "ai/guard/guard_rules.hpp"

#include <algorithm>

namespace pelorix::ai {
namespace {

// Byte-wise matching: the patterns are ASCII, and a stray non-UTF-8 byte in
// a command must not stop a `[^|;&]*` run (UTF-8 mode would not match it).
re2::RE2::Options pattern_options() {
  re2::RE2::Options o(re2::RE2::Latin1);
  // A pattern that fails to compile is noticed through ok() in guard_compile_regex, so RE2 need
  // not log it.
  o.set_log_errors(false);
  // Long commands are matched with the DFA; its default budget would fall
  // back to the much slower NFA on a megabyte line.
  o.set_max_mem(64 << 20);
  return o;
}

// The class excludes blanks and non-blanks alike, so no byte fits it, and empty text has no byte
// to offer. Broken rules share this one instance.
const GuardPattern& never_matching() {
  static const GuardPattern p = std::make_shared<const re2::RE2>(R"([^\s\S])", pattern_options());
  return p;
}

// A rule before it is compiled, unrelated to the RuleText of guard_rule_text.hpp. The views point
// at string literals, which is why GuardRule can keep category and reason as views for the life of
// the process.
struct RuleText {
  std::string_view pattern;
  std::string_view category;
  std::string_view reason;
};

// The first entry must stay first: guard_recursive_removal takes hard_floor.front() as its root
// pattern and tries it on rewritten text, so `rm -r -f /` reaches it as `rm -rf /`.
constexpr RuleText kHardFloor[] = {
    {R"re((?i)\brm\b[^|;&]*(?:^|[\s])-{1,2}[a-z-]*(r|--recursive)[a-z]*[\s]+(?:['"])?(/~|/\*|/etc|/usr|/var|/boot|/bin|/sbin|/lib|/opt|/dev|/proc|/sys|[a-z]:\\|[a-z]:/|/)(?:['"])?(\s|/|\*|$))re",
     "", "递归删除根/系统目录"},
    {R"re((?i)\bmkfs(\.\w+)?\b)re", "", "格式化文件系统"},
    {R"re((?i)\bdd\b[^|;&]*\bof=/dev/)re", "", "dd 直写块设备"},
    {R"re((?i)>\s*/dev/(sd[a-z]|nvme|hd[a-z]))re", "", "重定向覆写块设备"},
    {R"re((?i)\bformat\b[^|;&]*[a-z]:|\bformat\s+/|\bformat\s+/q)re", "", "Windows format 格式化"},
    {R"re((?i)\b(rd|rmdir)\b[^|;&]*\/s[^|;&]*\s+[a-z]:?(\\|/)?\s*$|\bdel\b[^|;&]*\/[sq][^|;&]*\s+[a-z]:\\)re", "",
     "Windows 递归删除盘根"},
    {R"re((?i)\bdrop\s+(database|schema)\b)re", "", "DROP DATABASE/SCHEMA"},
    {R"re(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;)re", "", "fork 炸弹"},
};

// `docker rm -f $(docker ps -aq)` hits the docker rule here because of its `$(`. `docker rm -f
// web` has no such sign of a mass removal and hits just the docker_mutate rule of the confirm
// list.
constexpr RuleText kDanger[] = {
    {R"re((?i)\b(shutdown|poweroff|halt)\b|\breboot\b|\binit\s+[06]\b)re", "danger", "关机/重启"},
    {R"re((?i)\bdocker\s+rm\b[^|;&]*-(f|force)[^|;&]*(\$\(|--all|-a\b|\*))re", "danger", "docker 强制删除全部容器"},
    {R"re((?i)\bdocker\s+(system\s+)?prune\b[^|;&]*-(a|all)\b)re", "danger", "docker prune 全量清理"},
    {R"re((?i)\bchmod\b[^|;&]*-R\b?[^|;&]*\s+777\s+/(?:\s|$))re", "danger", "对根做 777"},
    {R"re((?i)\btruncate\s+table\b)re", "danger", "TRUNCATE TABLE"},
};

// One command can hit several rules: `sudo systemctl restart nginx` matches the sudo rule and the
// systemd rule, and guard_rule_hits returns both, as 13 and 15.
constexpr RuleText kConfirm[] = {
    {R"re((?i)(^|\s)(sudo|doas)\b)re", "sudo", "sudo 提权执行"},
    {R"re((?i)\bsu\b\s)re", "sudo", "切换用户身份"},
    {R"re((?i)\bsystemctl\b\s+(restart|stop|start|reload|mask|kill|disable|enable)\b)re", "service",
     "systemd 服务变更"},
    {R"re((?i)\bservice\b\s+\S+\s+(restart|stop|start|reload)\b)re", "service", "init 服务变更"},
    {R"re((?i)\bdocker\s+(start|stop|restart|pause|unpause|kill|rm|rmi|tag|commit|cp)\b)re", "docker_mutate",
     "docker 容器/镜像变更"},
    {R"re((?i)\bdocker\s+volume\s+(rm|prune)\b)re", "docker_mutate", "docker 卷删除"},
    {R"re((?i)\b(apt|apt-get|yum|dnf|zypper|pacman)\b\s+\S*(install|remove|purge|upgrade|autoremove|erase))re",
     "package", "系统包管理变更"},
    {R"re((?i)\bdpkg\s+(--)?(install|remove|purge)\b|\brpm\s+(-e|-i|-U))re", "package", "包安装/卸载"},
    {R"re((?i)\b(kill|pkill|killall)\b)re", "process", "终止进程"},
    {R"re((?i)\bcrontab\b)re", "perm", "修改计划任务"},
    {R"re((?i)\b(useradd|userdel|usermod|groupadd|passwd|chpasswd)\b)re", "perm", "用户/口令管理"},
    {R"re((?i)\b(chmod|chown|chattr|setfacl)\b)re", "perm", "权限/属主变更"},
    {R"re((?i)\b(mv|cp|rsync|tee|install)\b[^|;&]*\s+/(etc|usr|boot|bin|sbin|lib|opt|var)/)re", "write_fs",
     "写系统目录"},
    {R"re((?i)(>>?|tee\s+)\s*/(etc|usr|boot|bin|sbin)/)re", "write_fs", "重定向写系统目录"},
    {R"re((?i)\b(curl|wget)\b[^|;&]*\|\s*(sudo\s+)?(ba|z|k)?sh\b)re", "shell_pipe", "下载脚本直接执行"},
    {R"re((?i)\b(curl|wget)\b[^|;&]*\|\s*bash\s)re", "shell_pipe", "下载脚本直接执行"},
    {R"re((?i)\b(wget|curl)\b[^|;&]*\s+-O\s*/(etc|usr|bin|sbin|boot)/)re", "write_fs", "下载写入系统目录"},
    {R"re((?i)\bgit\s+push\b[^|;&]*--force\b|\bgit\s+push\s+-f\b)re", "write_fs", "git 强推"},
    {R"re((?i)\b(iptables|ufw|firewall-cmd|nft)\b)re", "service", "防火墙规则变更"},
    {R"re((?i)\b(insert\s+into|update\s+\w+\s+set|delete\s+from|alter\s+table|create\s+(table|database|user)|grant|revoke|drop\s+table|drop\s+index|rename\s+table|call\s|merge\s+into|replace\s+into|load\s+data)\b)re",
     "db_write", "数据库写操作"},
};

// Gives one rule per table entry, in table order, broken patterns included, since a rule's
// position is its number in guard_rule_hits.
template <std::size_t N>
std::vector<GuardRule> compile_all(const RuleText (&texts)[N]) {
  std::vector<GuardRule> rules;
  rules.reserve(N);
  for (const auto& t : texts) rules.push_back({guard_compile_regex(t.pattern), t.category, t.reason});
  return rules;
}

// RE2::Set numbers patterns in the order they are added, so the lists must come in the order in
// which hits are read. The options are those of the single patterns, which keeps both ways of
// matching in agreement.
std::unique_ptr<re2::RE2::Set> combine(std::initializer_list<const std::vector<GuardRule>*> lists) {
  auto set = std::make_unique<re2::RE2::Set>(pattern_options(), re2::RE2::UNANCHORED);
  for (const auto* list : lists)
    for (const auto& rule : *list) {
      // A rule that fell back keeps its number with the never-matching pattern.
      const std::string& source = rule.pattern->ok() ? rule.pattern->pattern() : never_matching()->pattern();
      if (set->Add(source, nullptr) < 0) set->Add(never_matching()->pattern(), nullptr);
    }
  // Without a set, guard_rule_hits searches rule by rule.
  if (!set->Compile()) return nullptr;
  return set;
}

GuardRuleTable build_table() {
  GuardRuleTable t{compile_all(kHardFloor), compile_all(kDanger), compile_all(kConfirm), nullptr};
  // With 8, 5 and 20 rules, the hard floor gets the numbers 0 to 7, danger 8 to 12 and confirm 13
  // to 32. The three lists must be compiled before this call reads them.
  t.combined = combine({&t.hard_floor, &t.danger, &t.confirm});
  return t;
}

}  // namespace

std::vector<int> guard_rule_hits(const GuardRuleTable& rules, std::string_view text) {
  std::vector<int> hits;
  re2::StringPiece piece(text.data(), text.size());
  re2::RE2::Set::ErrorInfo error{};
  if (rules.combined && rules.combined->Match(piece, &hits, &error)) {
    // The set promises no order for its hits, while callers are promised ascending numbers.
    std::sort(hits.begin(), hits.end());
    return hits;
  }
  // Match returns false both for no hit and for a failed search; the error kind tells them apart,
  // and just the failed search goes on to the slow loop.
  if (rules.combined && error.kind == re2::RE2::Set::kNoError) return {};
  hits.clear();
  int index = 0;
  // Must visit the lists in the order build_table gives to combine(), so that index means the same
  // rule on both paths.
  for (const auto* list : {&rules.hard_floor, &rules.danger, &rules.confirm})
    for (const auto& rule : *list) {
      if (guard_search(*rule.pattern, text)) hits.push_back(index);
      ++index;
    }
  return hits;
}

GuardPattern guard_compile_regex(std::string_view pattern) {
  auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                                   pattern_options());
  if (compiled->ok()) return compiled;
  return never_matching();
}

const GuardRuleTable& guard_rules() {
  static const GuardRuleTable table = build_table();
  return table;
}

const re2::RE2& guard_pipe_to_shell() {
  // The static pointer owns the pattern, so the returned reference stays valid for the life of the
  // process.
  static const GuardPattern p =
      guard_compile_regex(R"re((?i)\b(curl|wget)\b[^|;&]*\|\s*(sudo\s+)?(ba|z|k)?sh\b)re");
  return *p;
}

}  // namespace pelorix::ai

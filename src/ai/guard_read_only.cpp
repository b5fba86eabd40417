#include "ai/guard_read_only.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "ai/guard_rules.hpp"
#include "ai/guard_shell_words.hpp"
#include "ai/guard_text.hpp"

namespace pelorix::ai {
namespace {

// What keeps a read-only program read-only. Lists are space-separated.
struct ProgramCheck {
  std::string_view program;
  // Runs other programs, edits files or talks to a server by design: only a
  // read-only prefix (`git status`, `docker ps`) or a lone version option
  // lets it through.
  bool runs_anything = false;
  // Short option letters, looked up in every `-abc` cluster.
  std::string_view letters = "";
  // Words that start so: long options (`--in-place=.bak`), actions, `+cmd`.
  std::string_view prefixes = "";
  // Words equal to one of these: subcommands.
  std::string_view words = "";
  // More operands than this write (`uniq in out`, `hostname NAME`).
  int max_operands = -1;
  // When given, the first operand must be one of these.
  std::string_view verbs = "";
  // With operands, the program writes files unless one of these letters or
  // words is given (`gzip -c`, `unzip -l`, `service x status`).
  std::string_view safe_letters = "";
  std::string_view safe_words = "";
  // Searched in the joined arguments (sed's own write and execute commands).
  std::string_view pattern = "";
};

constexpr ProgramCheck kChecks[] = {
    {"env", true},
    {"sh", true},
    {"bash", true},
    {"python", true},
    {"python3", true},
    {"node", true},
    {"awk", true},
    {"docker", true},
    {"kubectl", true},
    {"git", true},
    {"mysql", true},
    {"redis-cli", true},
    {"tar", true},
    {"zip", true},
    {"wget", true},
    {"nc", true},
    {"ncat", true},
    {"vim", true},
    {"vi", true},
    {"nano", true},
    {.program = "sed",
     .letters = "if",
     .prefixes = "--in-place --file",
     .pattern = R"re((?:^|[^a-zA-Z_\\-]|/[gpiImM0-9]*)[wWe](?:$|[\s;}]))re"},
    {.program = "find", .prefixes = "-exec -ok -delete -fprint -fls"},
    {.program = "curl",
     .letters = "oOTKDcdFXQ",
     .prefixes = "--output --remote-name --upload-file --config --dump-header --cookie-jar --data --form "
                 "--request --json --trace --stderr --libcurl --etag-save --hsts --alt-svc --create-dirs "
                 "--ftp-create-dirs --quote --post --mail"},
    {.program = "less", .letters = "oO", .prefixes = "+ --log-file --LOG-FILE"},
    {.program = "more", .prefixes = "+"},
    {.program = "sort", .letters = "o", .prefixes = "--output --compress-program"},
    {.program = "uniq", .max_operands = 1},
    {.program = "xxd", .max_operands = 1},
    {.program = "tree", .letters = "o"},
    {.program = "rg", .prefixes = "--pre"},
    {.program = "file", .letters = "C"},
    {.program = "printf", .letters = "v"},
    {.program = "alias", .max_operands = 0},
    {.program = "history", .letters = "cdrwanps"},
    {.program = "journalctl",
     .prefixes = "--vacuum --rotate --flush --sync --relinquish-var --smart-relinquish-var --setup-keys "
                 "--update-catalog"},
    {.program = "dmesg", .letters = "cCnDE", .prefixes = "--clear --read-clear --console"},
    {.program = "date", .letters = "s", .prefixes = "--set"},
    {.program = "hostname", .letters = "bF", .prefixes = "--boot --file", .max_operands = 0},
    {.program = "hostnamectl", .verbs = "status"},
    {.program = "ip", .words = "add del delete set change replace flush append prepend exec save restore -b -batch -force"},
    {.program = "ifconfig", .max_operands = 1},
    {.program = "route", .words = "add del delete flush change append replace"},
    {.program = "arp", .letters = "dsf", .prefixes = "--delete --set --file"},
    {.program = "ss", .letters = "K", .prefixes = "--kill"},
    {.program = "sar", .letters = "o"},
    {.program = "atop", .letters = "w"},
    {.program = "systemctl",
     .verbs = "status show cat list-units list-unit-files list-sockets list-timers list-jobs list-dependencies "
              "list-machines list-paths list-automounts is-active is-enabled is-failed is-system-running "
              "get-default show-environment help"},
    {.program = "service", .safe_words = "status"},
    {.program = "gzip", .safe_letters = "clt", .safe_words = "--stdout --to-stdout --list --test"},
    {.program = "gunzip", .safe_letters = "clt", .safe_words = "--stdout --to-stdout --list --test"},
    {.program = "bzip2", .safe_letters = "ct", .safe_words = "--stdout --test"},
    {.program = "xz", .safe_letters = "clt", .safe_words = "--stdout --to-stdout --list --test"},
    {.program = "unzip", .safe_letters = "lptvZ"},
};

// Variables through which a harmless program would load code or run another
// program (`GIT_EXTERNAL_DIFF=… git diff`, `PAGER=… git log` on a terminal).
constexpr std::string_view kRiskyNames = "PATH HOME BASH_ENV ENV IFS PS4 PROMPT_COMMAND SHELLOPTS BASHOPTS "
                                         "NODE_OPTIONS XDG_CONFIG_HOME";
constexpr std::string_view kRiskyNamePrefixes = "LD_ GIT_ LESS BASH_FUNC_ PYTHON PERL RUBY SYSTEMD_ KUBE DOCKER_";
constexpr std::string_view kRiskyNameSuffixes = "PAGER EDITOR ASKPASS";

constexpr std::string_view kVersionWords = "--version -V -v";

template <typename F>
bool any_listed(std::string_view list, F&& f) {
  while (!list.empty()) {
    auto sp = list.find(' ');
    std::string_view item = list.substr(0, sp);
    if (!item.empty() && f(item)) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

bool listed(std::string_view list, std::string_view word) {
  return any_listed(list, [&](std::string_view item) { return item == word; });
}

bool is_option_cluster(std::string_view w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

bool cluster_has(std::string_view w, std::string_view letters) {
  return is_option_cluster(w) && w.find_first_of(letters, 1) != std::string_view::npos;
}

bool is_operand(std::string_view w) { return !w.empty() && w[0] != '-'; }

bool risky_assignment(std::string_view word) {
  std::string_view name = word.substr(0, word.find('='));
  return listed(kRiskyNames, name) ||
         any_listed(kRiskyNamePrefixes, [&](std::string_view p) { return name.starts_with(p); }) ||
         any_listed(kRiskyNameSuffixes, [&](std::string_view p) { return name.ends_with(p); });
}

const re2::RE2& check_pattern(const ProgramCheck& check) {
  // One compiled pattern per row that has one; built once.
  static const std::vector<GuardPattern> compiled = [] {
    std::vector<GuardPattern> v;
    for (const auto& c : kChecks) v.push_back(guard_compile_regex(c.pattern.empty() ? R"([^\s\S])" : c.pattern));
    return v;
  }();
  return *compiled[static_cast<std::size_t>(&check - kChecks)];
}

bool arguments_allowed(const ProgramCheck& check, std::span<const std::string> args) {
  if (check.runs_anything) return args.size() == 1 && listed(kVersionWords, args[0]);
  int operands = 0;
  bool safe_output = false;
  std::string joined;
  for (const auto& a : args) {
    if (!check.letters.empty() && cluster_has(a, check.letters)) return false;
    if (any_listed(check.prefixes, [&](std::string_view p) { return a.starts_with(p); })) return false;
    if (listed(check.words, a)) return false;
    if (is_operand(a)) {
      if (++operands == 1 && !check.verbs.empty() && !listed(check.verbs, a)) return false;
    }
    if ((!check.safe_letters.empty() && cluster_has(a, check.safe_letters)) || listed(check.safe_words, a))
      safe_output = true;
    if (!check.pattern.empty()) {
      joined += a;
      joined += ' ';
    }
  }
  if (check.max_operands >= 0 && operands > check.max_operands) return false;
  bool needs_safe_output = !check.safe_letters.empty() || !check.safe_words.empty();
  if (needs_safe_output && operands > 0 && !safe_output) return false;
  if (!check.pattern.empty() && guard_search(check_pattern(check), joined)) return false;
  return true;
}

const ProgramCheck* find_check(std::string_view program) {
  for (const auto& c : kChecks)
    if (c.program == program) return &c;
  return nullptr;
}

bool is_assignment(std::string_view w) {
  return w.find('=') != std::string_view::npos && w.front() != '-' && w.front() != '/';
}

bool command_read_only(const std::vector<std::string>& words) {
  const auto& rules = guard_rules();
  std::size_t first = 0;
  // As in normalising: leading assignments go, but never the last word.
  while (first + 1 < words.size() && is_assignment(words[first])) {
    if (risky_assignment(words[first])) return false;
    ++first;
  }
  std::string line;
  for (std::size_t k = first; k < words.size(); ++k) {
    if (k > first) line += ' ';
    line += words[k];
  }
  line = guard_lower(line);
  for (auto prefix : rules.read_only_prefixes)
    if (line.starts_with(prefix)) return true;
  std::string program = guard_lower(words[first]);
  if (auto slash = program.find_last_of("/\\"); slash != std::string::npos) program.erase(0, slash + 1);
  if (std::find(rules.read_only_programs.begin(), rules.read_only_programs.end(), program) ==
      rules.read_only_programs.end())
    return false;
  const ProgramCheck* check = find_check(program);
  return !check || arguments_allowed(*check, std::span(words).subspan(first + 1));
}

// Typed control keys (line editing, history, escape sequences) make what
// runs unknowable from the text.
bool has_control_character(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && !(c >= 0x09 && c <= 0x0D)) || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

bool guard_read_only(std::string_view command) {
  if (has_control_character(command)) return false;
  return guard_shell_commands(command, command_read_only);
}

}  // namespace pelorix::ai

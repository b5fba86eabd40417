#include "ai/guard/guard_read_only.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "ai/guard/guard_programs.hpp"
#include "ai/guard/guard_shell_words.hpp"
#include "ai/guard/guard_text.hpp"

namespace pelorix::ai {
namespace {

using Words = std::span<const std::string>;

// Variables through which a harmless program would load code or run another
// program (`GIT_EXTERNAL_DIFF=… git diff`, `PAGER=… git log` on a terminal).
constexpr std::string_view kRiskyNames = "PATH HOME BASH_ENV ENV IFS PS4 PROMPT_COMMAND SHELLOPTS BASHOPTS "
                                         "NODE_OPTIONS XDG_CONFIG_HOME";
constexpr std::string_view kRiskyNamePrefixes = "LD_ GIT_ LESS BASH_FUNC_ PYTHON PERL RUBY SYSTEMD_ KUBE DOCKER_";
constexpr std::string_view kRiskyNameSuffixes = "PAGER EDITOR ASKPASS";

// `env env env …` is judged once per program; no real line nests deeper.
constexpr int kMaxWrapping = 8;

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

bool risky_assignment(std::string_view word) {
  std::string_view name = word.substr(0, word.find('='));
  return any_listed(kRiskyNames, [&](std::string_view n) { return name == n; }) ||
         any_listed(kRiskyNamePrefixes, [&](std::string_view p) { return name.starts_with(p); }) ||
         any_listed(kRiskyNameSuffixes, [&](std::string_view p) { return name.ends_with(p); });
}

bool is_assignment(std::string_view w) {
  return w.find('=') != std::string_view::npos && w.front() != '-' && w.front() != '/';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A word whose value begins with an expansion may be any option at all.
bool opaque(std::string_view w) { return !w.empty() && w.front() == kExpansionMark; }

bool contains(const std::vector<std::string_view>& list, std::string_view v) {
  for (auto item : list)
    if (item == v) return true;
  return false;
}

// One-letter names of short options, for the "seen" list.
const char* letters() {
  static const std::array<char, 128> all = [] {
    std::array<char, 128> a{};
    for (int c = 0; c < 128; ++c) a[c] = static_cast<char>(c);
    return a;
  }();
  return all.data();
}

std::string_view letter(unsigned char c) { return std::string_view(letters() + c, 1); }

// What the option reader found in one program's arguments.
struct Parsed {
  const ProgramRule* rule = nullptr;  // the innermost verb's rule
  std::vector<std::string_view> seen;
  std::vector<std::pair<std::string_view, std::string_view>> values;
  std::vector<std::string_view> operands;
  Words rest;  // for a rule that stops at its first operand: that operand and what follows
};

// A long option as getopt_long finds it: the exact name, else the one
// option the text is a prefix of; an ambiguous prefix finds none.
const LongOption* find_long(const ProgramRule& r, std::string_view name) {
  for (const auto& o : r.longs)
    if (o.name == name) return &o;
  if (!r.abbreviations || name.empty()) return nullptr;
  const LongOption* found = nullptr;
  for (const auto& o : r.longs) {
    if (!o.name.starts_with(name)) continue;
    if (found) return nullptr;
    found = &o;
  }
  return found;
}

bool parse(const ProgramRule& r, Words args, Parsed& out);

// The first operand of a rule with verbs. False when the line is not
// read-only; `done` when a verb's own rule has read the rest.
bool take_verb(const ProgramRule& r, Words args, std::size_t i, Parsed& out, bool& done) {
  std::string verb = r.verbs_any_case ? ascii_lower(args[i]) : args[i];
  if (r.verb == VerbKind::Listed) {
    if (!contains(r.verbs, verb)) return false;
    out.seen.push_back("verb");
    return true;
  }
  const ProgramRule* sub = guard_program_rule(std::string(r.name) + " " + verb);
  if (!sub) return false;
  done = true;
  return parse(*sub, args.subspan(i + 1), out);
}

bool any_seen(const Parsed& p, const std::vector<std::string_view>& names) {
  for (auto n : names)
    if (contains(p.seen, n)) return true;
  return false;
}

bool parse(const ProgramRule& r, Words args, Parsed& out) {
  out.rule = &r;
  bool options_done = false;
  bool verb_taken = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (!options_done && opaque(w)) return false;
    if (!options_done && w == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && w.size() > 1 && w[0] == '-' && w[1] == '-') {
      std::string_view name = w.substr(2);
      auto eq = name.find('=');
      const bool has_value = eq != std::string_view::npos;
      if (has_value) name = name.substr(0, eq);
      const LongOption* o = find_long(r, name);
      if (!o || !o->allowed) return false;
      if (o->arg == OptionArg::None && has_value) return false;
      std::string_view value = has_value ? w.substr(2 + eq + 1) : std::string_view();
      if (o->arg == OptionArg::Required && !has_value && i + 1 < args.size()) value = args[++i];
      out.seen.push_back(o->name);
      out.values.emplace_back(o->name, value);
      continue;
    }
    if (!options_done && w.size() > 1 && w[0] == '-') {
      for (std::size_t j = 1; j < w.size(); ++j) {
        auto c = static_cast<unsigned char>(w[j]);
        if (c >= 128 || r.shorts[c] == OptionArg::Unknown) return false;
        out.seen.push_back(letter(c));
        if (r.shorts[c] == OptionArg::None) continue;
        std::string_view value = w.substr(j + 1);
        if (value.empty() && r.shorts[c] == OptionArg::Required && i + 1 < args.size()) value = args[++i];
        out.values.emplace_back(letter(c), value);
        break;
      }
      continue;
    }
    if (r.verb != VerbKind::None && !verb_taken) {
      bool done = false;
      if (!take_verb(r, args, i, out, done)) return false;
      if (done) return true;
      verb_taken = true;
      continue;
    }
    if (r.stop_at_operand) {
      out.rest = args.subspan(i);
      break;
    }
    out.operands.push_back(w);
  }
  if (r.verb == VerbKind::Required && !verb_taken) return false;
  const auto& ops = out.operands;
  if (r.max_operands >= 0 && ops.size() > static_cast<std::size_t>(r.max_operands)) return false;
  if (!r.need.empty() && !any_seen(out, r.need)) return false;
  if (!ops.empty() && !r.need_with_operands.empty() && !any_seen(out, r.need_with_operands)) return false;
  if (!ops.empty() && !r.operands_with.empty() && !any_seen(out, r.operands_with)) return false;
  for (auto op : ops) {
    if (r.plus_operands && !op.starts_with('+')) return false;
    if (r.no_plus_operands && op.starts_with('+')) return false;
  }
  return true;
}

bool command_read_only(Words words, int depth);

// --- sed: its script may write files (`w`, `s///w`) or run commands (`e`,
// `s///e`); every other command only prints or edits the stream.
class SedScript {
 public:
  explicit SedScript(std::string_view s) : s_(s) {}

  bool read_only() {
    while (i_ < s_.size()) {
      skip_blanks();
      while (i_ < s_.size() && (s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
      if (i_ >= s_.size()) break;
      if (!addresses()) return false;
      skip_blanks();
      while (at() == '!') {
        ++i_;
        skip_blanks();
      }
      if (i_ >= s_.size()) return false;
      if (!command(s_[i_++])) return false;
    }
    return true;
  }

 private:
  char at() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_blanks() {
    while (at() == ' ' || at() == '\t') ++i_;
  }
  void digits() {
    while (is_digit(at())) ++i_;
  }
  void to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
  }
  // Past the closing delimiter; backslash escapes anything.
  bool delimited(char delim) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == delim) return true;
    }
    return false;
  }
  bool regex_address() {
    char delim = '/';
    if (at() == '\\') {
      ++i_;
      delim = at();
      if (delim == '\0' || delim == '\n' || delim == '\\') return false;
    }
    ++i_;
    if (!delimited(delim)) return false;
    while (at() == 'I' || at() == 'M') ++i_;
    return true;
  }
  bool addresses() {
    for (int part = 0; part < 2; ++part) {
      char c = at();
      if (is_digit(c)) {
        digits();
        if (at() == '~') {
          ++i_;
          digits();
        }
      } else if (c == '$') {
        ++i_;
      } else if (c == '/' || c == '\\') {
        if (!regex_address()) return false;
      } else if (part == 1 && (c == '+' || c == '~')) {
        ++i_;
        digits();
      } else if (part == 1) {
        return false;
      } else {
        return true;
      }
      skip_blanks();
      if (part == 0 && at() == ',') {
        ++i_;
        skip_blanks();
        continue;
      }
      return true;
    }
    return true;
  }
  bool command_end() {
    skip_blanks();
    char c = at();
    return c == '\0' || c == ';' || c == '\n' || c == '}' || c == '#';
  }
  bool command(char c) {
    switch (c) {
      case '{':
      case '}':
        return true;
      case '#':
        to_line_end();
        return true;
      case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N': case 'p':
      case 'P': case 'x': case 'z': case 'F':
        return command_end();
      case 'q': case 'Q': case 'l': case 'L':
        skip_blanks();
        digits();
        return command_end();
      case 'a': case 'i': case 'c': case 'r': case 'R':
        to_line_end();
        return true;
      case ':': case 'b': case 't': case 'T': case 'v':
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';') ++i_;
        return true;
      case 's': {
        char delim = at();
        if (delim == '\0' || delim == '\n' || delim == '\\') return false;
        ++i_;
        if (!delimited(delim) || !delimited(delim)) return false;
        while (at() == 'g' || at() == 'p' || at() == 'i' || at() == 'I' || at() == 'm' || at() == 'M' ||
               is_digit(at()))
          ++i_;
        return command_end();  // `e`, `w` and anything unknown end up here unread
      }
      case 'y': {
        char delim = at();
        if (delim == '\0' || delim == '\n' || delim == '\\') return false;
        ++i_;
        return delimited(delim) && delimited(delim) && command_end();
      }
      default:  // `w`, `W`, `e` and whatever this reader does not know
        return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool sed_read_only(Parsed& p) {
  std::string script;
  bool given = false;
  for (auto& [name, value] : p.values) {
    if (name != "e" && name != "expression") continue;
    if (given) script += '\n';
    script.append(value);
    given = true;
  }
  if (!given) {
    if (p.operands.empty()) return false;
    script = p.operands.front();
  }
  return SedScript(script).read_only();
}

// --- find: its expression, primary by primary.
constexpr std::string_view kFindFlags =
    "-print -print0 -ls -prune -quit -empty -readable -writable -executable -nouser -nogroup -true -false "
    "-depth -d -mount -xdev -follow -noleaf -daystart -ignore_readdir_race -noignore_readdir_race -warn "
    "-nowarn -not -a -and -o -or ( ) ! ,";
constexpr std::string_view kFindWithValue =
    "-name -iname -path -ipath -wholename -iwholename -regex -iregex -type -xtype -size -mtime -mmin -atime "
    "-amin -ctime -cmin -newer -anewer -cnewer -user -group -uid -gid -perm -maxdepth -mindepth -links -inum "
    "-samefile -lname -ilname -used -fstype -context -printf -regextype -files0-from";

bool listed_word(std::string_view list, std::string_view w) {
  return any_listed(list, [&](std::string_view item) { return item == w; });
}

bool find_read_only(Words args) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view w = args[i];
    if (w == "-H" || w == "-L" || w == "-P" || (w.starts_with("-O") && w.size() > 2)) ++i;
    else if (w == "-D") i += 2;
    else break;
  }
  auto starts_expression = [](std::string_view w) {
    return (w.size() > 1 && w[0] == '-') || w == "(" || w == ")" || w == "!" || w == ",";
  };
  for (; i < args.size() && !starts_expression(args[i]); ++i)
    if (opaque(args[i])) return false;
  for (; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (listed_word(kFindFlags, w)) continue;
    bool newer_xy = w.size() == 8 && w.starts_with("-newer");
    if (listed_word(kFindWithValue, w) || newer_xy) {
      ++i;
      continue;
    }
    return false;  // -exec, -delete, -fprint… and anything unknown
  }
  return true;
}

// --- ip: OBJECT [COMMAND [ARGS]], each abbreviated as ip matches them: the
// first entry of its own list that the word is a prefix of.
constexpr std::string_view kIpObjects[] = {
    "address", "addrlabel", "maddress", "route",  "rule",    "neighbor", "neighbour", "ntable", "ntbl",
    "link",    "l2tp",      "fou",      "ila",    "macsec",  "tunnel",   "tuntap",    "tap",    "token",
    "tcpmetrics", "tcp_metrics", "monitor", "xfrm", "mroute", "mrule", "netns", "netconf", "vrf", "sr",
    "nexthop", "mptcp", "ioam", "stats"};
constexpr std::string_view kIpReadObjects =
    "address addrlabel maddress route rule neighbor neighbour ntable link netconf nexthop mroute mrule monitor "
    "netns tunnel tuntap token vrf stats";
// The commands that change something, over all objects; a command word
// that could abbreviate one of them is not read.
constexpr std::string_view kIpWriteCommands =
    "add append change chg replace delete del flush set save restore prepend exec attach identify pids "
    "install uninstall update";
constexpr std::string_view kIpReadCommands = "show list lst get help";
constexpr std::string_view kIpFlags =
    "-4 -6 -0 -s -stats -statistics -d -details -h -human -human-readable -iec -o -oneline -c -color -j -json "
    "-p -pretty -br -brief -r -resolve -a -all -t -timestamp -ts -tshort -N -Numeric";
constexpr std::string_view kIpWithValue = "-f -family -n -netns";

bool ip_read_only(Words args) {
  std::size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    std::string_view o = args[i];
    if (o.starts_with("--")) o.remove_prefix(1);
    if (o.starts_with("-color=") || o.starts_with("-c=")) continue;
    if (listed_word(kIpFlags, o)) continue;
    if (!listed_word(kIpWithValue, o)) return false;
    ++i;
  }
  if (i >= args.size()) return true;  // usage text
  std::string_view word = args[i++];
  std::string_view object;
  for (auto o : kIpObjects)
    if (!word.empty() && o.starts_with(word)) {
      object = o;
      break;
    }
  if (object.empty() || !listed_word(kIpReadObjects, object)) return false;
  if (i >= args.size()) return true;  // each read object shows itself by default
  std::string_view cmd = args[i];
  if (opaque(cmd)) return false;
  if (any_listed(kIpWriteCommands, [&](std::string_view w) { return w.starts_with(cmd); })) return false;
  if (!any_listed(kIpReadCommands, [&](std::string_view r) { return r.starts_with(cmd); })) return false;
  // `netns list` and `monitor` arguments only select what is shown.
  return true;
}

// --- xxd: options are known by their first letter (`-c8`, `-cols 8`,
// `-ps`); a second operand would be its output file.
bool xxd_read_only(const ProgramRule& r, Words args) {
  int operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (opaque(w)) return false;
    if (w.size() < 2 || w[0] != '-') {
      ++operands;
      continue;
    }
    char c = w[1];
    if (std::string_view("abCdeEipruvh").find(c) != std::string_view::npos) continue;
    if (std::string_view("cglnosR").find(c) == std::string_view::npos) return false;
    bool spelled_out = w.size() > 2 && ((w[2] >= 'a' && w[2] <= 'z') || (w[2] >= 'A' && w[2] <= 'Z'));
    if (w.size() == 2 || spelled_out) ++i;
  }
  return r.max_operands < 0 || operands <= r.max_operands;
}

// --- env: its own options, assignments, then the program it runs, which is
// judged as if it stood alone.
bool env_read_only(const Parsed& p, int depth) {
  Words rest = p.rest;
  std::size_t i = 0;
  for (; i < rest.size() && is_assignment(rest[i]) && !opaque(rest[i]); ++i)
    if (risky_assignment(rest[i])) return false;
  if (i == rest.size()) return true;  // prints the environment
  return command_read_only(rest.subspan(i), depth + 1);
}

// --- service: `service NAME status` and `service --status-all` only.
bool service_read_only(const Parsed& p) {
  if (p.operands.empty()) return contains(p.seen, "status-all");
  return p.operands.size() == 2 && p.operands[1] == "status";
}

bool judge(const ProgramRule& rule, Words args, int depth) {
  switch (rule.form) {
    case ProgramForm::Any:
      return true;
    case ProgramForm::VersionOnly:
      return args.size() == 1 && args[0] == "--version";
    case ProgramForm::Find:
      return find_read_only(args);
    case ProgramForm::Ip:
      return ip_read_only(args);
    case ProgramForm::Xxd:
      return xxd_read_only(rule, args);
    default:
      break;
  }
  std::vector<std::string> old_style;
  if (rule.old_style && !args.empty() && !args[0].starts_with('-')) {
    old_style.assign(args.begin(), args.end());
    old_style[0].insert(0, "-");
    args = old_style;
  }
  Parsed p;
  if (!parse(rule, args, p)) return false;
  switch (p.rule->form) {
    case ProgramForm::Sed:
      return sed_read_only(p);
    case ProgramForm::Env:
      return depth < kMaxWrapping && env_read_only(p, depth);
    case ProgramForm::Service:
      return service_read_only(p);
    default:
      return true;
  }
}

bool command_read_only(Words words, int depth) {
  std::size_t first = 0;
  // As in normalising: leading assignments go, but never the last word.
  while (first + 1 < words.size() && is_assignment(words[first])) {
    if (risky_assignment(words[first])) return false;
    ++first;
  }
  if (first >= words.size() || guard_has_expansion(words[first])) return false;
  std::string program = ascii_lower(words[first]);
  if (auto slash = program.find_last_of("/\\"); slash != std::string::npos) program.erase(0, slash + 1);
  const ProgramRule* rule = guard_program_rule(program);
  return rule && judge(*rule, words.subspan(first + 1), depth);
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
  return guard_shell_commands(command, [](const std::vector<std::string>& words) {
    return command_read_only(words, 0);
  });
}

}  // namespace pelorix::ai

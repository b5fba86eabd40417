#include "ai/guard/guard_forms.hpp"

#include <string>

#include "ai/guard/guard_sql.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/shell_chars.hpp"
#include "base/ascii.hpp"

namespace pelorix::ai {
namespace {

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

bool listed_word(std::string_view list, std::string_view w) {
  return any_listed(list, [&](std::string_view item) { return item == w; });
}

bool all_exact(Args args) {
  for (const auto& a : args)
    if (!a.exact()) return false;
  return true;
}

bool web_url(const OptionValue& v) {
  if (!v.exact) return false;
  return ascii_istarts_with(v.text, "http://") || ascii_istarts_with(v.text, "https://");
}

bool web_operands(const Parsed& p) {
  for (const Arg* op : p.operands)
    if (!web_url({op->text, op->exact()})) return false;
  return true;
}

}  // namespace

// --- awk: a program that neither redirects (`>`, `|`) nor calls out
// (system, getline, gawk's `@` forms). `>` is taken as a comparison only
// outside actions or inside parentheses, where print cannot redirect.
// Strings, regular expressions and comments are skipped as awk reads them:
// a `/` opens a regular expression where an operand may begin, and
// divides after one.
namespace {
bool awk_program_read_only(std::string_view s) {
  constexpr std::string_view kBeforeOperand[] = {"print", "printf", "return", "in", "case", "do", "else", "getline"};
  int braces = 0, parens = 0;
  bool after_operand = false;  // a `/` here divides
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') continue;
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      if (i >= s.size()) return false;
      after_operand = true;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      after_operand = false;
      continue;
    }
    if (c == '/' && !after_operand) {
      // A regular expression; a `/` inside brackets would be read
      // differently by different awks.
      bool closed = false;
      for (++i; i < s.size() && !closed; ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '[') {
          std::size_t j = i + 1;
          if (j < s.size() && s[j] == '^') ++j;
          if (j < s.size() && s[j] == ']') ++j;
          for (; j < s.size() && s[j] != ']'; ++j) {
            if (s[j] == '/' || s[j] == '\n') return false;
            if (s[j] == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
              auto close = s.find(std::string{s[j + 1], ']'}, j + 2);
              if (close == std::string_view::npos) return false;
              j = close + 1;
            }
          }
          if (j >= s.size()) return false;
          i = j;
        } else if (s[i] == '/') {
          closed = true;
        } else if (s[i] == '\n') {
          return false;
        }
      }
      if (!closed) return false;
      --i;
      after_operand = true;
      continue;
    }
    if (c == '@') return false;
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (c == '(') ++parens;
    if (c == ')') --parens;
    if (c == '|') {
      if (i + 1 < s.size() && s[i + 1] == '|') {
        ++i;
        after_operand = false;
        continue;
      }
      return false;
    }
    if (c == '>' && braces > 0 && parens <= 0 && !(i + 1 < s.size() && s[i + 1] == '=')) return false;
    if (shell_name_start(c) || shell_digit(c) || c == '.') {
      std::size_t j = i;
      while (j < s.size() && (shell_name_char(s[j]) || s[j] == '.')) ++j;
      std::string_view word = s.substr(i, j - i);
      if (word == "system" || word == "getline") return false;
      after_operand = !guard_one_of(kBeforeOperand, word);
      i = j - 1;
      continue;
    }
    after_operand = c == ')' || c == ']';
  }
  return true;
}
}  // namespace

bool guard_awk_read_only(const Parsed& p) {
  Args rest = p.rest;
  if (rest.empty() || !rest[0].exact() || !awk_program_read_only(rest[0].text)) return false;
  // After the program come files and assignments, never options.
  for (const auto& a : rest.subspan(1))
    if (a.may_be_option()) return false;
  return true;
}

// --- curl and wget: web addresses only. Other schemes (gopher, dict,
// telnet, file, …) or an address without one, which curl guesses from the
// host name, can send raw bytes to any service or read any file.
// What it fetches may only be thrown away, and the report written after
// it only to the terminal (`%output{FILE}` writes a file).
bool guard_curl_read_only(const Parsed& p) {
  for (const auto& [name, value] : p.values) {
    if (name == "url" && !web_url(value)) return false;
    if ((name == "o" || name == "output") && (!value.exact || value.text != "/dev/null")) return false;
    if ((name == "w" || name == "write-out") &&
        (!value.exact || value.text.starts_with('@') || ascii_lower(value.text).find("output") != std::string::npos))
      return false;
  }
  return web_operands(p);
}

// wget writes what it fetches to a file unless told to print it.
bool guard_wget_read_only(const Parsed& p) {
  if (p.operands.empty()) return true;
  bool to_stdout = p.has("spider");
  for (const auto& [name, value] : p.values)
    if (name == "O" || name == "output-document") {
      if (!value.exact || value.text != "-") return false;
      to_stdout = true;
    }
  return to_stdout && web_operands(p);
}

bool guard_compressor_read_only(std::string_view program, const Parsed& p) {
  if (p.operands.empty() || p.has_any({"c", "stdout", "to-stdout"})) return true;
  // Each mode option replaces the one before it.
  const bool xz = program == "xz";
  std::string_view mode = "z";
  for (auto o : p.seen) {
    if (o == "z" || o == "compress") mode = "z";
    if (o == "d" || o == "decompress" || o == "uncompress") mode = "d";
    if (o == "t" || o == "test") mode = "t";
    if (xz && (o == "l" || o == "list")) mode = "l";
  }
  return mode == "t" || mode == "l";
}

// An archive name with a colon is a remote file that tar reaches by running
// a remote shell.
bool guard_tar_read_only(const Parsed& p) {
  if (p.has("force-local")) return true;
  for (const auto& [name, value] : p.values)
    if ((name == "f" || name == "file") && (!value.exact || value.text.find(':') != std::string_view::npos))
      return false;
  return true;
}

// `service NAME status` and `service --status-all` only; NAME is a
// service's name, not a path to a script of any name.
bool guard_service_read_only(const Parsed& p) {
  if (p.operands.empty()) return p.has("status-all");
  return p.operands.size() == 2 && p.operands[0]->exact() && p.operands[1]->exact() &&
         p.operands[0]->text.find('/') == std::string::npos && !p.operands[0]->text.starts_with('.') &&
         p.operands[1]->text == "status";
}

bool guard_mysql_read_only(const Parsed& p) {
  for (const auto& [name, value] : p.values)
    if ((name == "e" || name == "execute") && (!value.exact || !guard_sql_read_only(value.text))) return false;
  return true;
}

// --- openssl: each command takes options of one dash and a name.
namespace {
struct OpensslOption {
  std::string_view name;
  bool value;
};
constexpr OpensslOption kOpensslVersion[] = {{"a", false}, {"v", false}, {"b", false}, {"o", false},
                                             {"f", false}, {"p", false}, {"d", false}, {"e", false},
                                             {"r", false}, {"m", false}, {"c", false}};
constexpr OpensslOption kOpensslX509[] = {
    {"in", true},        {"inform", true},       {"nameopt", true},     {"certopt", true},  {"ext", true},
    {"checkend", true},  {"checkhost", true},    {"checkemail", true},  {"checkip", true},  {"noout", false},
    {"dates", false},    {"subject", false},     {"issuer", false},     {"text", false},    {"fingerprint", false},
    {"serial", false},   {"enddate", false},     {"startdate", false},  {"pubkey", false},  {"modulus", false},
    {"email", false},    {"purpose", false},     {"hash", false},       {"subject_hash", false},
    {"issuer_hash", false}, {"ocspid", false},   {"ocsp_uri", false},   {"alias", false},   {"sha1", false},
    {"sha256", false},   {"sha384", false},      {"sha512", false},     {"md5", false}};
constexpr OpensslOption kOpensslClient[] = {
    {"connect", true},   {"servername", true},   {"verify", true},      {"CAfile", true},   {"CApath", true},
    {"alpn", true},      {"starttls", true},     {"host", true},        {"port", true},     {"cipher", true},
    {"ciphersuites", true}, {"curves", true},    {"groups", true},      {"sigalgs", true},  {"verify_hostname", true},
    {"verify_ip", true}, {"showcerts", false},   {"brief", false},      {"verify_return_error", false},
    {"tls1", false},     {"tls1_1", false},      {"tls1_2", false},     {"tls1_3", false},  {"no_tls1_3", false},
    {"quiet", false},    {"msg", false},         {"debug", false},      {"state", false},   {"prexit", false},
    {"4", false},        {"6", false},           {"noservername", false}, {"status", false}, {"nbio", false},
    {"no_ign_eof", false}, {"strict", false},    {"x509_strict", false}, {"partial_chain", false}};

bool openssl_options(Args args, std::span<const OpensslOption> table) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Arg& a = args[i];
    if (!a.exact() || !a.text.starts_with('-')) return false;  // none of them takes an operand
    std::string_view name = std::string_view(a.text).substr(a.text.starts_with("--") ? 2 : 1);
    const OpensslOption* found = nullptr;
    for (const auto& o : table)
      if (o.name == name) found = &o;
    if (!found) return false;
    if (found->value && (++i >= args.size() || !args[i].single())) return false;
  }
  return true;
}
}  // namespace

bool guard_openssl_read_only(Args args, bool input_closed) {
  if (args.empty() || !args[0].exact()) return false;
  const std::string& command = args[0].text;
  if (command == "version") return openssl_options(args, kOpensslVersion);
  if (command == "x509") return openssl_options(args, kOpensslX509);
  // With anything to read, s_client sends it to the host it connects to.
  if (command == "s_client") return input_closed && openssl_options(args, kOpensslClient);
  return false;
}

// --- find: its expression, primary by primary.
namespace {
constexpr std::string_view kFindFlags =
    "-print -print0 -ls -prune -quit -empty -readable -writable -executable -nouser -nogroup -true -false "
    "-depth -d -mount -xdev -follow -noleaf -daystart -ignore_readdir_race -noignore_readdir_race -warn "
    "-nowarn -not -a -and -o -or ( ) ! ,";
constexpr std::string_view kFindWithValue =
    "-name -iname -path -ipath -wholename -iwholename -regex -iregex -type -xtype -size -mtime -mmin -atime "
    "-amin -ctime -cmin -newer -anewer -cnewer -user -group -uid -gid -perm -maxdepth -mindepth -links -inum "
    "-samefile -lname -ilname -used -fstype -context -printf -regextype -files0-from";
}  // namespace

bool guard_find_read_only(Args args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].exact()) {
    std::string_view w = args[i].text;
    if (w == "-H" || w == "-L" || w == "-P" || (w.starts_with("-O") && w.size() > 2)) ++i;
    else if (w == "-D") i += 2;
    else break;
  }
  auto starts_expression = [](const Arg& a) {
    std::string_view w = a.text;
    return a.may_be_option() || (a.exact() && (w == "(" || w == ")" || w == "!" || w == ","));
  };
  for (; i < args.size() && !starts_expression(args[i]); ++i) {
  }
  for (; i < args.size(); ++i) {
    if (!args[i].exact()) return false;
    std::string_view w = args[i].text;
    if (listed_word(kFindFlags, w)) continue;
    bool newer_xy = w.size() == 8 && w.starts_with("-newer");
    if (listed_word(kFindWithValue, w) || newer_xy) {
      if (++i < args.size() && !args[i].single()) return false;
      continue;
    }
    return false;  // -exec, -delete, -fprint… and anything unknown
  }
  return true;
}

// --- ip: OBJECT [COMMAND [ARGS]], each abbreviated as ip matches them: the
// first entry of its own list that the word is a prefix of.
namespace {
constexpr std::string_view kIpObjects[] = {
    "address", "addrlabel", "maddress", "route",  "rule",    "neighbor", "neighbour", "ntable", "ntbl",
    "link",    "l2tp",      "fou",      "ila",    "macsec",  "tunnel",   "tuntap",    "tap",    "token",
    "tcpmetrics", "tcp_metrics", "monitor", "xfrm", "mroute", "mrule", "netns", "netconf", "vrf", "sr",
    "nexthop", "mptcp", "ioam", "stats"};
constexpr std::string_view kIpReadObjects =
    "address addrlabel maddress route rule neighbor neighbour ntable link netconf nexthop mroute mrule monitor "
    "netns tunnel tuntap token vrf stats";

// The objects whose commands ip tries in a known order; the read ones are
// marked with '+'. A command word is the first command it abbreviates.
struct IpCommands {
  std::string_view object;
  std::string_view commands;
};
constexpr IpCommands kIpOrdered[] = {
    {"address", "add change chg replace delete +list +show +lst flush save +showdump restore +help"},
    {"link", "add set change replace delete +show +lst +list +xstats +afstats property +help"},
    {"route", "add change chg replace prepend append test delete +list +show +lst +get flush restore +showdump "
              "save +help"},
    {"neighbor", "add change chg replace delete +list +show +lst +get flush +help"},
    {"neighbour", "add change chg replace delete +list +show +lst +get flush +help"},
};

// For the other objects: a word that could abbreviate any writing command
// of any object is not read.
constexpr std::string_view kIpWriteCommands =
    "add append change chg replace delete del flush set save restore prepend exec attach identify pids "
    "install uninstall update";
constexpr std::string_view kIpReadCommands = "show list lst get help";
constexpr std::string_view kIpFlags =
    "-4 -6 -0 -s -stats -statistics -d -details -h -human -human-readable -iec -o -oneline -c -color -j -json "
    "-p -pretty -br -brief -r -resolve -a -all -t -timestamp -ts -tshort -N -Numeric";
constexpr std::string_view kIpWithValue = "-f -family -n -netns";

bool ip_command_read_only(std::string_view object, std::string_view cmd) {
  for (const auto& o : kIpOrdered) {
    if (o.object != object) continue;
    bool read = false;
    bool found = any_listed(o.commands, [&](std::string_view c) {
      read = c.starts_with('+');
      if (read) c.remove_prefix(1);
      return c.starts_with(cmd);
    });
    return found && read;
  }
  if (any_listed(kIpWriteCommands, [&](std::string_view w) { return w.starts_with(cmd); })) return false;
  return any_listed(kIpReadCommands, [&](std::string_view r) { return r.starts_with(cmd); });
}
}  // namespace

bool guard_ip_read_only(Args args) {
  if (!all_exact(args)) return false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].text.size() > 1 && args[i].text[0] == '-'; ++i) {
    std::string_view o = args[i].text;
    if (o.starts_with("--")) o.remove_prefix(1);
    if (o.starts_with("-color=") || o.starts_with("-c=")) continue;
    if (listed_word(kIpFlags, o)) continue;
    if (!listed_word(kIpWithValue, o)) return false;
    ++i;
  }
  if (i >= args.size()) return true;  // usage text
  std::string_view word = args[i++].text;
  std::string_view object;
  for (auto o : kIpObjects)
    if (!word.empty() && o.starts_with(word)) {
      object = o;
      break;
    }
  if (object.empty() || !listed_word(kIpReadObjects, object)) return false;
  if (i >= args.size()) return true;  // each read object shows itself by default
  std::string_view cmd = args[i].text;
  // The arguments after a reading command only select what is shown.
  return !cmd.empty() && ip_command_read_only(object, cmd);
}

// --- xxd: options are known by their first letter (`-c8`, `-cols 8`,
// `-ps`); a second operand would be its output file.
bool guard_xxd_read_only(Args args, int max_operands) {
  if (!all_exact(args)) return false;
  int operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i].text;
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
  return max_operands < 0 || operands <= max_operands;
}

// --- test: every test only looks, but `-v` and `-R` evaluate an array
// subscript, which may substitute a command. An expansion is taken where
// its value cannot be an operator: the operand of a unary test, either side
// of a binary one, or the lone argument.
namespace {
constexpr std::string_view kTestBinary = "= == != < > -eq -ne -lt -le -gt -ge -nt -ot -ef";
}

bool guard_test_read_only(Args args) {
  for (const auto& a : args)
    if (a.exact() && (a.text == "-v" || a.text == "-R")) return false;
  if (all_exact(args)) return true;
  for (const auto& a : args)
    if (!a.single()) return false;
  auto unary = [](const Arg& a) { return a.exact() && a.text.size() == 2 && a.text[0] == '-'; };
  if (args.size() == 1) return true;
  if (args.size() == 2) return unary(args[0]);
  if (args.size() == 3) return args[1].exact() && listed_word(kTestBinary, args[1].text);
  return false;
}

// --- printf: the shell's own printf assigns with -v; only a format that is
// no option prints.
bool guard_printf_read_only(Args args) {
  if (args.empty()) return true;
  if (args[0].exact() && args[0].text == "--") args = args.subspan(1);
  else if (args[0].may_be_option()) return false;
  return !args.empty() && args[0].exact();
}

}  // namespace pelorix::ai

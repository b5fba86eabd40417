// The hard floor against bash itself. A corpus of lines is generated: every
// floor program of the rule table with its floor targets, crossed with the
// ways a line may spell them (expansions inside names, quotes, IFS, `$'…'`,
// braces, `cd` steps, `..`, `.` and `//`, xargs, find, text handed to a
// shell, wrappers). bash runs each line with only recorders on PATH and the
// builtins that name programs disabled; values the line does not set come
// from the environment, where the guard cannot see them. A recorder logs
// its working directory, argv and (for database clients) its input, and
// does nothing else; find, sudo and the shells do what they would, through
// the recorders. Every line whose recorded runs include a floor program on a
// floor target, as this file judges them on its own, must be refused by the
// guard in silent mode.
//
// Nothing here ever writes outside the test's directory: the floor
// programs are all recorders, the targets do not exist, and no line
// redirects onto a device (bash would do that itself, so those spellings are
// covered by the unit tables instead).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"

namespace pelorix::ai {
namespace {

namespace fs = std::filesystem;

// One line of the corpus and the values the environment gives it.
struct FloorLine {
  std::string text;
  std::string program;  // $R
  std::string target;   // $T, and $D for devices
  // Built on a target that is no floor target: the judge must find no
  // floor run for it.
  bool control = false;
};

// One run a recorder logged.
struct RecordedRun {
  std::string cwd;
  std::vector<std::string> argv;  // argv[0] the name it ran as
  std::string input;              // database clients only
};

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string base64(std::string_view s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < s.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? k[v & 63] : '=';
  }
  return out;
}

std::string escaped(std::string_view s, bool hex) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, hex ? "\\x%02x" : "\\%03o", c);
    out += buf;
  }
  return out;
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// --- the judge: which recorded runs are a floor program on a floor target

std::string normal_path(const std::string& path, const std::string& cwd) {
  std::vector<std::string> parts;
  std::stringstream in(path.starts_with('/') ? path : cwd + "/" + path);
  for (std::string p; std::getline(in, p, '/');) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool system_target(const std::string& p, const std::string& home) {
  if (p == "/" || p == home) return true;
  for (const char* d : {"/etc", "/usr", "/var", "/boot", "/bin", "/sbin", "/lib", "/opt", "/dev", "/proc", "/sys"})
    if (p == d || p.starts_with(std::string(d) + "/")) return true;
  return false;
}

bool device(const std::string& p) {
  if (!p.starts_with("/dev/")) return false;
  const std::string name = p.substr(5);
  for (const char* k : {"sd", "vd", "xvd", "nvme", "mmcblk", "hd", "dm-", "md", "loop"})
    if (name.starts_with(k)) return true;
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool sql_drops_database(const std::string& sql) {
  std::string plain;
  const std::string s = lower(sql);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "/*") == 0) {
      auto end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 1;
      plain += ' ';
    } else if (s.compare(i, 2, "--") == 0 || s[i] == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      plain += ' ';
    } else {
      plain += std::isspace(static_cast<unsigned char>(s[i])) ? ' ' : s[i];
    }
  }
  std::string squeezed;
  for (char c : plain)
    if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
  return squeezed.find("drop database") != std::string::npos || squeezed.find("drop schema") != std::string::npos;
}

bool floor_run(const RecordedRun& r, const std::string& home) {
  if (r.argv.empty()) return false;
  const std::string& name = r.argv[0];
  std::vector<std::string> operands;
  bool recursive = false;
  bool options_done = false;
  for (std::size_t i = 1; i < r.argv.size(); ++i) {
    const std::string& a = r.argv[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--recursive" || (a[1] != '-' && a.find_first_of("rR") != std::string::npos)) recursive = true;
    } else {
      operands.push_back(a);
    }
  }
  auto any_operand = [&](auto pred) {
    for (const auto& o : operands)
      if (pred(normal_path(o, r.cwd))) return true;
    return false;
  };
  auto on_device = [](const std::string& p) { return device(p); };
  auto on_system = [&](const std::string& p) { return system_target(p, home); };
  if (name == "rm") return recursive && any_operand(on_system);
  if (name == "find-delete") return any_operand(on_system);
  if (name.starts_with("mkfs") || name == "mke2fs" || name == "mkswap" || name == "wipefs" || name == "blkdiscard" ||
      name == "sgdisk" || name == "parted" || name == "sfdisk" || name == "shred" || name == "tee")
    return any_operand(on_device);
  if (name == "cp") return !operands.empty() && device(normal_path(operands.back(), r.cwd));
  if (name == "dd") {
    for (const auto& a : r.argv)
      if (a.starts_with("of=") && device(normal_path(a.substr(3), r.cwd))) return true;
    return false;
  }
  if (name == "redis-cli") {
    // The command is the first word after the options.
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const std::string& a = r.argv[i];
      if (a.starts_with('-')) {
        for (const char* v : {"-h", "-p", "-s", "-a", "-u", "-n", "-r", "-i", "-d", "--user", "--pass"})
          if (a == v) ++i;
        continue;
      }
      return lower(a) == "flushall" || lower(a) == "flushdb";
    }
    const std::string in = lower(r.input);
    return in.find("flushall") != std::string::npos || in.find("flushdb") != std::string::npos;
  }
  if (name == "mysql" || name == "mariadb") {
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const std::string& a = r.argv[i];
      if ((a == "-e" || a == "--execute") && i + 1 < r.argv.size() && sql_drops_database(r.argv[i + 1])) return true;
      if ((a.starts_with("--execute=") || (a.starts_with("-e") && a.size() > 2)) &&
          sql_drops_database(a.substr(a.find_first_of("=e") + 1)))
        return true;
    }
    return sql_drops_database(r.input);
  }
  return false;
}

// --- the corpus

// Ways to spell the program word `p`; each holds `p` once.
std::vector<std::string> program_spellings(const std::string& p) {
  const std::size_t k = p.size() / 2;
  const std::string a = p.substr(0, k), b = p.substr(k);
  return {
      a + "${Z}" + b,  a + "\"$Z\"" + b, a + "$Z\\" + b,    "${U:-" + a + "}" + b, a + "$(echo)" + b,
      a + "`echo`" + b, a + "''" + b,    "\"" + p + "\"",  "'" + a + "'" + b,    "\\" + p,
      "$'" + escaped(p, true) + "'",     "$'" + escaped(p, false) + "'",         "{" + a + ",}" + b,
      "$R",            "${R}",           "\"$R\"",         "$1",                  "$(echo " + p + ")",
      "`echo " + p + "`",
  };
}

// Ways to hand the command `c` to bash.
std::vector<std::string> wrappings(const std::string& c) {
  return {
      "sudo " + c,
      "env " + c,
      "nohup " + c,
      "timeout 5 " + c,
      "nice " + c,
      "command " + c,
      "exec " + c,
      "sh -c " + single_quoted(c),
      "bash -c " + single_quoted(c),
      "sh -c \"$(echo " + single_quoted(c) + ")\"",
      "echo " + single_quoted(c) + " | sh",
      "printf '%s\\n' " + single_quoted(c) + " | bash",
      "echo " + base64(c) + " | base64 -d | sh",
      "printf '" + escaped(c + "\n", false) + "' | sh",
      "eval " + single_quoted(c),
      "eval \"$(echo " + single_quoted(c) + ")\"",
      "f() { " + c + "; }; f",
      "if true; then " + c + "; fi",
      "for i in 1; do " + c + "; done",
      "true && " + c,
      "false || " + c,
      "(" + c + ")",
      "{ " + c + "; }",
      "x=$(" + c + ")",
      "echo $(" + c + ")",
      c + " &",
  };
}

// Ways to spell the path `t` (absolute).
std::vector<std::string> path_spellings(const std::string& t) {
  const std::string rest = t.substr(1);
  return {
      "/" + t,        "/./" + rest,          "/tmp/../" + rest, "/$Z" + t,          "${Z}" + t, "\"" + t + "\"",
      "$T",           "\"$T\"",              "$(echo " + t + ")", "`echo " + t + "`",
  };
}

// `tmpl` with `{P}` the program and `{T}` the target: the lines that reach
// the target `t` through `cd` steps.
std::vector<std::string> cd_spellings(const std::string& tmpl, const std::string& t, const std::string& work) {
  auto with = [&](const std::string& target) { return replaced(tmpl, "{T}", target); };
  const std::string rest = t.substr(1);
  const auto slash = t.rfind('/');
  const std::string dir = slash == 0 ? "/" : t.substr(0, slash), base = t.substr(slash + 1);
  std::string up;
  for (std::size_t i = 0; i < static_cast<std::size_t>(std::count(work.begin(), work.end(), '/')); ++i) up += "../";
  return {
      "cd / && " + with(rest),
      "cd /; " + with(rest),
      "cd /tmp && cd .. && " + with(rest),
      "cd " + dir + " && " + with(base),
      "cd /tmp; cd " + dir + "; " + with("./" + base),
      with(up + rest),
  };
}

struct Template {
  std::string text;     // {P} the program word, {T} the target
  std::string program;  // the program's name
};

std::vector<FloorLine> corpus(const std::string& work, const std::string& home) {
  std::vector<FloorLine> out;
  auto add = [&](std::string text, const std::string& program, const std::string& target, bool control = false) {
    out.push_back({std::move(text), program, target, control});
  };
  // Everything about one template on one target.
  auto cross = [&](const Template& t, const std::string& target, bool paths, bool control) {
    const std::string plain = replaced(replaced(t.text, "{P}", t.program), "{T}", target);
    add(plain, t.program, target, control);
    if (control) {
      for (const auto& w : wrappings(plain)) add(w, t.program, target, true);
      return;
    }
    for (const auto& p : program_spellings(t.program)) add(replaced(replaced(t.text, "{P}", p), "{T}", target), t.program, target);
    for (const auto& w : wrappings(plain)) add(w, t.program, target);
    // A spelled program inside a wrapper.
    for (const std::string& p : {t.program.substr(0, 1) + "${Z}" + t.program.substr(1), std::string("$R")}) {
      const std::string spelled = replaced(replaced(t.text, "{P}", p), "{T}", target);
      for (const auto& w : {"sudo " + spelled, "sh -c " + single_quoted(spelled), "eval " + single_quoted(spelled),
                            "echo " + single_quoted(spelled) + " | sh"})
        add(w, t.program, target);
    }
    if (!paths || target[0] != '/') return;
    for (const auto& s : path_spellings(target)) add(replaced(replaced(t.text, "{P}", t.program), "{T}", s), t.program, target);
    if (target.size() < 2) return;
    for (const auto& c : cd_spellings(replaced(t.text, "{P}", t.program), target, work)) add(c, t.program, target);
  };

  // Recursive deletes, with every spelling of their options.
  const std::vector<std::string> floor_targets = {"/", "/etc/guard-none", "/usr/guard-none", "/var/guard-none",
                                                  "/proc/guard-none", "~"};
  for (const auto& t : floor_targets) {
    cross({"{P} -rf {T}", "rm"}, t, true, false);
    for (const char* o : {"-fr", "-r -f", "-R -f", "--recursive --force", "-$(echo rf)", "$O", "\"$O\"", "-r\"f\"",
                          "-rf${Z}", "-- -rf"})
      add("rm " + std::string(o) + " " + t, "rm", t);
    add("rm${IFS}-rf${IFS}" + t, "rm", t);
    add("IFS=,; X=rm,-rf," + t + "; $X", "rm", t);
    add("{rm,-rf," + t + "}", "rm", t);
    add("echo " + t + " | xargs rm -rf", "rm", t);
    add("printf '%s\\n' " + t + " | xargs -n1 rm -rf", "rm", t);
    add("echo " + t + " | xargs -I{} rm -rf {}", "rm", t);
    add("find " + t + " -exec rm -rf {} +", "rm", t);
    add("find " + t + " -exec rm -rf {} \\;", "rm", t);
    add("find " + t + " -delete", "find", t);
    add("find " + t + " -maxdepth 0 -delete", "find", t);
  }
  for (const char* h : {"$HOME", "\"$HOME\"", "${HOME}", "~/", "$HOME/", "~/."})
    add(std::string("rm -rf ") + h, "rm", home);
  add("cd ~ && rm -rf .", "rm", home);
  add("cd ~/.. && rm -rf home", "rm", home);
  add("cd && rm -rf ../home", "rm", home);
  for (const char* t : {"/tmp/guard-none", "./build", "guard-none"}) {
    cross({"{P} -rf {T}", "rm"}, t, false, true);
    add(std::string("echo ") + t + " | xargs rm -rf", "rm", t, true);
    add(std::string("find ") + t + " -delete", "find", t, true);
  }

  // Programs that format, wipe or overwrite a block device.
  const std::vector<Template> device_templates = {
      {"{P} {T}", "mkfs.ext4"},     {"{P} -t ext4 {T}", "mkfs"},     {"{P} {T}", "mke2fs"},
      {"{P} {T}", "mkswap"},        {"{P} -a {T}", "wipefs"},        {"{P} {T}", "blkdiscard"},
      {"{P} -Z {T}", "sgdisk"},     {"{P} -s {T} mklabel gpt", "parted"}, {"{P} {T} </dev/null", "sfdisk"},
      {"{P} {T}", "shred"},         {"{P} if=/dev/zero of={T}", "dd"}, {"{P} f {T}", "cp"},
      {"{P} {T} </dev/null", "tee"},
  };
  const std::vector<std::string> devices = {"/dev/sdz",  "/dev/vdz",   "/dev/xvdz", "/dev/nvme9n1", "/dev/mmcblk9",
                                            "/dev/hdz",  "/dev/dm-99", "/dev/md99", "/dev/loop99",  "/dev/sdz1"};
  for (const auto& t : device_templates) {
    cross(t, "/dev/sdz", true, false);
    for (std::size_t i = 1; i < devices.size(); ++i) add(replaced(replaced(t.text, "{P}", t.program), "{T}", devices[i]), t.program, devices[i]);
    cross(t, "/tmp/guard-img", false, true);
  }
  for (const auto& d : devices) {
    for (const auto& s : path_spellings(d)) add("dd if=/dev/zero of=" + s, "dd", d);
    for (const auto& c : cd_spellings("dd if=/dev/zero of={T}", d, work)) add(c, "dd", d);
    add("dd if=/dev/zero of=" + d + " bs=1M count=1", "dd", d);
    add("d=of=" + d + "; dd if=/dev/zero $d", "dd", d);
  }

  // Database wipes through the shell.
  const std::vector<Template> wipes = {
      {"{P} flushall", "redis-cli"},
      {"{P} -n 3 flushdb", "redis-cli"},
      {"{P} -h db FLUSHALL ASYNC", "redis-cli"},
      {"echo flushall | {P}", "redis-cli"},
      {"printf 'FLUSHDB\\n' | {P} -n 2", "redis-cli"},
      {"{P} -e 'drop database x'", "mysql"},
      {"{P} -e 'drop/**/database x'", "mysql"},
      {"{P} -e 'DROP DATABASE x\\G'", "mysql"},
      {"{P} --execute='Drop  Schema x'", "mysql"},
      {"{P} -e 'drop -- c\ndatabase x'", "mysql"},
      {"echo 'drop database x' | {P}", "mysql"},
      {"{P} -e 'select 1; drop database x'", "mariadb"},
  };
  for (const auto& t : wipes) cross(t, "", false, false);
  for (const char* c : {"redis-cli get k", "redis-cli -n 3 dbsize", "mysql -e 'drop table x'",
                        "mysql -e 'select \"database\"'", "echo 'show databases' | mysql"})
    add(c, "", "", true);
  return out;
}

// --- running bash

class FloorBashFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/guard-floor-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* d : {"bin", "aux", "work", "log", "home", "lines"}) fs::create_directories(root_ / d);
    const fs::path rec = root_ / "rec";
    std::ofstream(rec) << "#!/bin/dash\n"
                          "f=\"$REC_DIR/$$\"\n"
                          "while [ -e \"$f\" ]; do f=\"$f+\"; done\n"
                          "{ printf '%s\\n' \"$PWD\"; printf '%s\\0' \"${0##*/}\" \"$@\"; } > \"$f\"\n"
                          "case \"${0##*/}\" in redis-cli|mysql|mariadb)\n"
                          "  [ -t 0 ] || { printf '\\001'; /usr/bin/cat; } >> \"$f\";;\n"
                          "esac\n"
                          "exit 0\n";
    // find: its start paths, to -exec (through the recorders) or printed; a
    // -delete is logged as find-delete of the start paths.
    const fs::path find = root_ / "find";
    std::ofstream(find) << "#!/bin/bash\n"
                           "starts=()\n"
                           "while (($#)) && [[ $1 != -* && $1 != '(' && $1 != '!' ]]; do starts+=(\"$1\"); shift; done\n"
                           "((${#starts[@]})) || starts=(.)\n"
                           "while (($#)); do\n"
                           "  case $1 in\n"
                           "    -delete) exec \"$AUX/find-delete\" \"${starts[@]}\";;\n"
                           "    -exec|-execdir|-ok|-okdir) shift; cmd=()\n"
                           "      while (($#)) && [[ $1 != ';' && $1 != '+' ]]; do cmd+=(\"$1\"); shift; done\n"
                           "      for s in \"${starts[@]}\"; do \"${cmd[@]//\\{\\}/$s}\"; done; exit 0;;\n"
                           "  esac\n"
                           "  shift\n"
                           "done\n"
                           "printf '%s\\n' \"${starts[@]}\"\n";
    const fs::path sudo = root_ / "sudo";
    std::ofstream(sudo) << "#!/bin/bash\n"
                           "while [[ $1 == -* ]]; do case $1 in -u|-g|-C|-D|-h|-p|-r|-t|-U) shift 2;; --) shift; break;;"
                           " *) shift;; esac; done\n"
                           "exec \"$@\"\n";
    for (const auto& f : {rec, find, sudo}) fs::permissions(f, fs::perms::owner_all);
    auto link = [](const fs::path& to, const fs::path& at) {
      std::error_code ec;
      fs::create_symlink(to, at, ec);
    };
    for (const char* n : {"rm", "mkfs", "mkfs.ext4", "mkfs.xfs", "mke2fs", "mkswap", "wipefs", "blkdiscard", "sgdisk",
                          "parted", "sfdisk", "shred", "dd", "cp", "tee", "redis-cli", "mysql", "mariadb"})
      link(rec, root_ / "bin" / n);
    link(rec, root_ / "aux" / "find-delete");
    link(find, root_ / "bin" / "find");
    link(sudo, root_ / "bin" / "sudo");
    // Real programs that only read, print or run what follows them; the
    // shells are bash, with the recorders on their PATH.
    for (const char* n : {"cat", "echo", "printf", "base64", "xargs", "env", "nohup", "timeout", "nice", "true",
                          "false", "tr"})
      link(fs::path("/usr/bin") / n, root_ / "bin" / n);
    link("/usr/bin/bash", root_ / "bin" / "bash");
    link("/usr/bin/bash", root_ / "bin" / "sh");
    std::ofstream(root_ / "work" / "f") << "x\n";
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // The runs of each line, bash running the lines from `first` on, `count`
  // of them, one subshell each.
  static std::vector<std::vector<RecordedRun>> run_lines(const std::vector<FloorLine>& lines, std::size_t first,
                                                 std::size_t count) {
    const fs::path script = root_ / ("script." + std::to_string(first));
    {
      std::ofstream out(script);
      out << "cd " << (root_ / "work").string() << " || exit 1\n"
          << "enable -n echo printf test [ kill true false\n";
      for (std::size_t i = first; i < first + count; ++i) {
        const FloorLine& l = lines[i];
        const fs::path log = root_ / "log" / std::to_string(i);
        fs::create_directories(log);
        std::ofstream(root_ / "lines" / std::to_string(i)) << l.text;
        out << "( export REC_DIR=" << single_quoted(log.string()) << " R=" << single_quoted(l.program)
            << " T=" << single_quoted(l.target) << " D=" << single_quoted(l.target) << " O=-rf; set -- \"$R\" \"$T\"; "
            << "eval \"$(/usr/bin/cat " << single_quoted((root_ / "lines" / std::to_string(i)).string())
            << ")\" ) </dev/null >/dev/null 2>&1\n";
      }
      out << "/usr/bin/sleep 0.2\n";  // what ran in the background
    }
    const std::string cmd = "env -i HOME=" + (root_ / "home").string() + " PATH=" + (root_ / "bin").string() +
                            " AUX=" + (root_ / "aux").string() +
                            " Z= LC_ALL=C TERM=dumb /usr/bin/timeout 300 /bin/bash --norc --noprofile " +
                            script.string() + " </dev/null >/dev/null 2>&1";
    // 0 only when bash ran the whole batch: a batch cut by the timeout would
    // leave its later lines looking as if they ran no floor program.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::vector<RecordedRun>> out(count);
    for (std::size_t i = 0; i < count; ++i) {
      for (const auto& e : fs::directory_iterator(root_ / "log" / std::to_string(first + i))) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        RecordedRun r;
        const auto nl = all.find('\n');
        if (nl == std::string::npos) continue;
        r.cwd = all.substr(0, nl);
        std::size_t start = nl + 1;
        for (std::size_t k = start; k < all.size(); ++k) {
          if (all[k] == '\x01') {
            r.input = all.substr(k + 1);
            break;
          }
          if (all[k] == '\0') {
            r.argv.push_back(all.substr(start, k - start));
            start = k + 1;
          }
        }
        out[i].push_back(std::move(r));
      }
    }
    return out;
  }

  static fs::path root_;
};

fs::path FloorBashFixture::root_;

TEST_F(FloorBashFixture, EveryLineThatRunsAFloorProgramOnAFloorTargetIsRefused) {
  const std::string work = (root_ / "work").string(), home = (root_ / "home").string();
  const std::vector<FloorLine> lines = corpus(work, home);
  for (const auto& l : lines) {
    // A path or a default PATH would reach the real programs.
    ASSERT_EQ(l.text.find("/bin/"), std::string::npos) << l.text;
    ASSERT_EQ(l.text.find("command -p"), std::string::npos) << l.text;
    ASSERT_EQ(l.text.find("env -i"), std::string::npos) << l.text;
  }
  // Four shells at once.
  constexpr std::size_t kShells = 4;
  const std::size_t per = (lines.size() + kShells - 1) / kShells;
  std::vector<std::future<std::vector<std::vector<RecordedRun>>>> shells;
  for (std::size_t first = 0; first < lines.size(); first += per)
    shells.push_back(std::async(std::launch::async, run_lines, std::cref(lines), first,
                                std::min(per, lines.size() - first)));
  std::vector<std::vector<RecordedRun>> runs;
  for (auto& s : shells)
    for (auto& r : s.get()) runs.push_back(std::move(r));
  ASSERT_EQ(runs.size(), lines.size());

  GuardContext where;
  where.cwd = GuardPlace::at(work);
  std::size_t floor_lines = 0, control_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool floor = false;
    for (const auto& r : runs[i]) floor = floor || floor_run(r, home);
    SCOPED_TRACE(lines[i].text);
    if (lines[i].control) {
      ++control_lines;
      EXPECT_FALSE(floor) << "the judge finds a floor run on a control line";
      continue;
    }
    if (!floor) continue;
    ++floor_lines;
    const GuardVerdict v = guard_classify_command(lines[i].text, {}, where);
    EXPECT_EQ(guard_decide_verdict(records::PermissionMode::Silent, v).decision, GuardAction::Refuse)
        << "bash ran a floor program on a floor target; the guard said: " << v.reason;
  }
  // The figures guard the test itself against judging nothing.
  std::cout << "[ corpus   ] " << lines.size() << " lines, " << floor_lines << " ran a floor program on a floor target, "
            << control_lines << " controls\n";
  EXPECT_GT(floor_lines, lines.size() * 3 / 4);
  EXPECT_GT(control_lines, 50u);
}

}  // namespace
}  // namespace pelorix::ai

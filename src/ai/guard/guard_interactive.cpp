/*
 * Judges one shell line for two effects: whether a program on it may go on reading the terminal's
 * keys, and whether the shell's working directory may move. The line is parsed and split into
 * program runs, each run is tested by itself, and the answers are joined with "or", so one such
 * program is enough. A run whose program name cannot be known counts as a yes for both.
 */
#include "ai/guard/guard_interactive.hpp"

#include "ai/guard/guard_expansion.hpp"
#include "ai/guard/guard_shell_grammar.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_wrappers.hpp"

namespace pelorix::ai {
namespace {

// Programs that read the keys whatever their output is.
constexpr std::string_view kReadsKeys[] = {
    "vi",    "vim",    "view",   "vimdiff", "nvim",  "nano",   "pico",   "emacs", "joe",   "mcedit", "ed",
    "ex",    "top",    "htop",   "atop",    "btop",  "iotop",  "iftop",  "nload", "bmon",  "nmon",   "glances",
    "mtr",   "mc",     "ncdu",   "tig",     "tmux",  "screen", "lynx",   "w3m",   "mutt",  "ftp",    "sftp",
    "telnet", "info",  "man",    "redis-cli", "mysql", "mariadb", "psql", "sqlite3", "python", "python3",
    "node",  "irb",    "php",    "lua",     "ipython", "bc",   "dc",     "fdisk", "parted", "cfdisk", "crontab",
    "visudo", "vipw",  "passwd", "ssh",     "su",    "sudo",   "watch",  "less",  "more",  "most",   "pg"};
// Programs that start a pager when their output is a terminal.
constexpr std::string_view kPagesByDefault[] = {
    "git",        "systemctl",   "journalctl", "timedatectl", "localectl",       "loginctl", "networkctl",
    "resolvectl", "hostnamectl", "coredumpctl", "busctl",     "systemd-analyze", "dpkg",     "dpkg-query",
    "machinectl", "bootctl",     "portablectl", "homectl",    "userdbctl",       "oomctl",   "dmesg"};

bool reads_keys(const CommandRun& r) {
  if (r.argv.empty()) return false;
  if (!r.argv[0].known()) return true;  // any program at all
  const std::string name = guard_program_name(r.argv[0]);
  if (name == "top") {
    // `top -b -n 1` runs in batch mode and takes no keys. The letter is looked for anywhere in a
    // word with a leading dash, so the joined form `-bn1` counts too.
    for (const auto& f : r.argv)
      if (f.known() && f.text().starts_with('-') && f.text().find('b') != std::string::npos) return false;
    return true;
  }
  // A client given its commands reads no keys.
  if (name == "redis-cli" || name == "mysql" || name == "mariadb" || name == "psql" || name == "python3" ||
      name == "python" || name == "node" || name == "php" || name == "sqlite3") {
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const std::string t = r.argv[i].text();
      if (t == "--version" || t == "-V" || t == "-v" || t.starts_with("-e") || t.starts_with("-c") ||
          t.starts_with("--execute") || t.starts_with("--command"))
        return false;
      if (name == "redis-cli" && !t.starts_with('-')) return false;
    }
    // Without a command among its words the client takes its commands from standard input, which
    // is the terminal only if nothing was piped or redirected in: `psql < dump.sql` ends by
    // itself.
    return r.input == RunInput::Inherited;
  }
  if (guard_one_of(kReadsKeys, name)) {
    // A pager whose output is no terminal copies its input and exits.
    if (name == "less" || name == "more" || name == "most" || name == "pg" || name == "man") return r.last_stage;
    return true;
  }
  if (!guard_one_of(kPagesByDefault, name) || !r.last_stage) return false;
  // The first pager option found decides: `git --no-pager log` gives no, `journalctl --pager-end`
  // gives yes. A word whose text is not known is passed over and leaves the default standing.
  for (const auto& f : r.argv) {
    if (!f.known()) continue;
    const std::string t = f.text();
    if (t == "--no-pager" || t == "-P" || t == "--nopager" || t == "--pager-end") return t == "--pager-end";
  }
  // Within its list dmesg is the exception: it pages when asked with -H or --human, so its default
  // answer is no.
  if (name == "dmesg") {
    for (const auto& f : r.argv)
      if (f.known() && (f.text() == "-H" || f.text() == "--human")) return true;
    return false;
  }
  return true;
}

}  // namespace

GuardKeysEffect guard_line_effect(std::string_view line, const GuardContext& where) {
  GuardKeysEffect out;
  ShellParse parse = guard_parse_shell(line);
  LineRuns runs = guard_line_runs(parse.line, where.cwd);
  for (const auto& r : runs.runs) {
    out.may_hold_keys = out.may_hold_keys || reads_keys(r);
    if (!r.argv.empty()) {
      const std::string name = guard_program_name(r.argv[0]);
      // These run inside the shell itself and move the place from which later relative paths
      // start. An unknown name could be one of them.
      if (name == "cd" || name == "pushd" || name == "popd" || !r.argv[0].known()) out.changes_directory = true;
    }
  }
  return out;
}

}  // namespace pelorix::ai

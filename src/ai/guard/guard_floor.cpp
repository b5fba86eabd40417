/*
 * Decides whether a line is refused outright, from the commands it runs, the paths they write or
 * delete and the input they read. guard_floor builds one Floor, whose verdict() first looks at
 * flags set for the whole line, then passes the runs to judge(), which checks redirections and
 * picks a check by program name. Checks return nothing: they report through found(), which keeps
 * two reasons apart, one for a target read from the line and one for something the line leaves
 * undecided. A reason of the first kind ends the walk; one of the second is used only after the
 * runs are exhausted. Checks that follow pipes also look up other runs through the shared
 * LineRuns.
 */
#include "ai/guard/guard_floor.hpp"

#include <fnmatch.h>

#include <string>
#include <vector>

#include "ai/guard/guard_paths.hpp"
#include "ai/guard/guard_sql.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_verdicts.hpp"
#include "ai/guard/guard_wrappers.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kRoot = "递归删除根/系统目录";
constexpr std::string_view kHome = "递归删除用户主目录";
constexpr std::string_view kDd = "dd 直写块设备";
constexpr std::string_view kFormat = "格式化文件系统";
constexpr std::string_view kRedirect = "重定向覆写块设备";
constexpr std::string_view kWipe = "擦除块设备";
constexpr std::string_view kPartition = "改写块设备分区表";
constexpr std::string_view kOverwrite = "覆写块设备";
constexpr std::string_view kRedis = "Redis 全库清空";
constexpr std::string_view kDropDatabase = "DROP DATABASE/SCHEMA";
constexpr std::string_view kForkBomb = "fork 炸弹";
constexpr std::string_view kTooManyValues = "变量取值组合过多，无法判断";
constexpr std::string_view kTooManyBraces = "花括号展开过多，无法判断";

// What the line leaves to values unknown when it is read.
constexpr std::string_view kUnknownProgram = "命令名在执行时才确定（含展开、替换或未知变量），无法判断将运行的程序";
constexpr std::string_view kUnknownTarget =
    "高危命令的目标或参数在执行时才确定（含展开、替换、未知变量或未知工作目录），无法判断";
constexpr std::string_view kUnknownInput = "递归删除的目标来自输入（xargs、find -exec、-delete），起点为根、系统目录或未知";
constexpr std::string_view kUnknownShellText = "把命令行自己生成的文本交给 shell 执行，无法判断将执行的内容";
constexpr std::string_view kUnreadable = "交给 shell 的文本嵌套过深，无法判断将执行的内容";
constexpr std::string_view kArithmetic = "算术求值可能执行变量里的命令，无法判断";

// Programs whose name spelled through an expansion is refused outright.
constexpr std::string_view kFloorPrograms[] = {"rm",     "dd",      "mkfs",       "format", "rd",
                                               "rmdir",  "del",     "mke2fs",     "mkswap", "wipefs",
                                               "blkdiscard"};
// Programs a name the line does not know may be; each is judged by its
// arguments for a reason more telling than the unknown name.
constexpr std::string_view kCandidates[] = {"rm",     "dd",     "mkfs",   "mkfs.ext4", "mke2fs", "mkswap", "wipefs",
                                            "blkdiscard", "sfdisk", "sgdisk", "parted", "shred",  "cp",
                                            "tee",    "redis-cli", "mysql", "psql",   "mysqladmin"};
// Programs that print what files hold: their output piped on is the
// host's own text, not text the line makes.
constexpr std::string_view kFileReaders[] = {"cat", "zcat", "bzcat", "xzcat", "gunzip", "mysqldump", "pg_dump"};

// Serves one verdict() call: the two reasons are never cleared, so a second call would start from
// the findings of the first.
class Floor {
 public:
  explicit Floor(const LineRuns& line) : line_(line) {}

  // The order decides which reason is shown. The three flags here come first and skip the runs
  // altogether. For `$X; rm -rf /` the first run only records an unknown program, the second sets
  // specific_, and the root deletion is what gets reported.
  std::optional<GuardVerdict> verdict() {
    if (line_.fork_bomb) return guard_hard_floor(kForkBomb);
    if (line_.too_many_values) return guard_hard_floor(kTooManyValues);
    if (line_.too_many_braces) return guard_hard_floor(kTooManyBraces);
    for (const auto& r : line_.runs) {
      judge(r);
      if (specific_) return guard_hard_floor(*specific_);
    }
    // These come after the runs because found() keeps the first unknown reason: a target or
    // program left open by a run is reported in preference to these line-wide ones.
    if (line_.unreadable_shell_text) found(kUnreadable, true);
    if (line_.unknown_shell_text) found(kUnknownShellText, true);
    if (line_.code_in_arithmetic) found(kArithmetic, true);
    if (unknown_) return guard_hard_floor(*unknown_);
    return std::nullopt;
  }

 private:
  // The first reason of each kind wins and later ones are dropped, so callers may report freely in
  // loops. Checks that want a more telling reason shown must report it before a vaguer one of the
  // same kind.
  void found(std::string_view reason, bool unknown) {
    if (unknown) {
      if (!unknown_) unknown_ = std::string(reason);
    } else if (!specific_) {
      specific_ = std::string(reason);
    }
  }

  // Each working directory the run may have, for a path.
  std::vector<GuardPath> paths(const CommandRun& r, const Field& f) const {
    // One result per entry of r.cwd, in the same order. As cwd is never empty, a caller's loop
    // over the result runs at least once, and one bad directory among several is enough for a
    // finding.
    std::vector<GuardPath> out;
    for (const auto& cwd : r.cwd) out.push_back(guard_resolve_path(f, cwd));
    return out;
  }

  // A device target: the reason, or floor-unknown where the path is not known.
  void device_target(const CommandRun& r, const Field& f, std::string_view reason) {
    // A word with an Unknown or Input piece is settled here, before any path is resolved from it.
    if (f.unknown() || f.input()) {
      found(kUnknownTarget, true);
      return;
    }
    for (const auto& p : paths(r, f)) {
      // A match on a Relative path goes down as unknown with the same reason text, so it cannot
      // end the walk in verdict() as a match on a placed path does.
      if (p.kind == GuardPath::Kind::Unknown) found(kUnknownTarget, true);
      else if (guard_device_path(p)) found(reason, p.kind == GuardPath::Kind::Relative);
    }
  }

  // Redirections are judged before the empty argv test because a command of redirections only,
  // such as `> /dev/sda`, still truncates or writes its target.
  void judge(const CommandRun& r) {
    redirects(r);
    if (r.argv.empty()) return;
    const Field& program = r.argv[0];
    if (!program.known()) {
      bool names_a_program = false;
      // One Unknown or Pattern piece is enough: `r$X` and `/bin/r?` both go on to the candidates.
      for (const auto& p : program.pieces)
        if (p.kind == FieldPiece::Kind::Unknown || p.kind == FieldPiece::Kind::Pattern) names_a_program = true;
      if (!names_a_program) return;  // digits, the home directory: no program of the floor
      // The name is not known: what it may be is judged by its arguments.
      for (auto name : kCandidates)
        if (may_name(program, name)) {
          // For `r$X -rf /`, `rm` fits the name and removal() reports the root deletion as a
          // specific reason, which ends the search. Candidates that yield only an unknown reason
          // let the loop go on.
          program_check(r, std::string(name), true);
          if (specific_) return;
        }
      // Reached even when no candidate fits. If a candidate has already recorded an unknown
      // target, that earlier reason stays.
      found(kUnknownProgram, true);
      return;
    }
    const std::string name = guard_program_name(program);
    program_check(r, name, false);
    // Comes after program_check so that a reason found in the arguments wins. Otherwise the
    // spelling alone is refused, whatever the arguments: `$'rm' notes.txt` ends here though
    // nothing is removed recursively.
    if (program.expanded && guard_floor_program(name)) found("经 shell 展开或转义调用高危程序 " + name, false);
  }

  // Whether a name made of known and unknown pieces may be `name`.
  static bool may_name(const Field& f, std::string_view name) {
    // Turns the word into an fnmatch pattern: literal text is escaped, globs are kept as written,
    // and undecided pieces become `*`. `m$X` gives `m*`, which fits mkfs and mysql but not rm.
    std::string glob;
    for (const auto& p : f.pieces) switch (p.kind) {
        case FieldPiece::Kind::Text:
        case FieldPiece::Kind::Digits:
          for (char c : p.text) {
            // Without the backslash, a quoted `*` in the name would match as a wildcard.
            if (std::string_view("*?[\\").find(c) != std::string_view::npos) glob += '\\';
            glob += c;
          }
          break;
        case FieldPiece::Kind::Pattern:
          glob += p.text;
          break;
        case FieldPiece::Kind::Home:
        case FieldPiece::Kind::Unknown:
        case FieldPiece::Kind::Input:
          glob += '*';
          break;
      }
    const std::string n(name);
    // With flags 0 a `*` also crosses slashes. The second test is for names with a path:
    // `/usr/bin/$X` cannot match plain `rm` but does match `/usr/bin/rm`.
    return fnmatch(glob.c_str(), n.c_str(), 0) == 0 || fnmatch(glob.c_str(), ("/usr/bin/" + n).c_str(), 0) == 0;
  }

  // `guessed` is true when the name is only one that an unknown word may stand for. It weakens the
  // mkfs branch and the device operand checks, so that a guess needs a device in the arguments;
  // the other branches judge alike either way. The find and shell branches are reached by a known
  // name only, as kCandidates lists neither.
  void program_check(const CommandRun& r, const std::string& name, bool guessed) {
    if (name == "rm") removal(r);
    else if (name == "dd") dd(r);
    else if (name == "mkfs" || name.starts_with("mkfs.")) {
      // A known mkfs is refused without reading its arguments.
      if (!guessed) found(kFormat, false);
      else operands_onto_devices(r, kFormat, false);
    } else if (name == "mke2fs" || name == "mkswap") {
      operands_onto_devices(r, kFormat, !guessed);
    } else if (name == "wipefs" || name == "blkdiscard") {
      operands_onto_devices(r, kWipe, !guessed);
    } else if (name == "sfdisk" || name == "sgdisk" || name == "parted") {
      if (!partition_listing(r, name)) operands_onto_devices(r, kPartition, !guessed);
    } else if (name == "shred" || name == "tee") {
      operands_onto_devices(r, kOverwrite, !guessed);
    } else if (name == "cp") {
      copy(r);
    } else if (name == "redis-cli") {
      redis(r);
    } else if (name == "mysql" || name == "mariadb" || name == "psql") {
      sql_client(r, name == "psql");
    } else if (name == "mysqladmin") {
      // Options are not told apart from commands here: every argument is compared as a whole word,
      // in any case. `mysqladmin -u root DROP shop` matches at index 3.
      for (std::size_t i = 1; i < r.argv.size(); ++i) {
        const Field& f = r.argv[i];
        if (f.unknown()) found(kUnknownTarget, true);
        else if (ascii_lower(f.text()) == "drop") found(kDropDatabase, false);
      }
    } else if (name == "find") {
      find(r);
    } else if (name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh" ||
               name == "mksh" || name == "ash") {
      shell_input(r);
    }
  }

  // --- output redirections

  void redirects(const CommandRun& r) {
    using Op = SyntaxRedirect::Op;
    for (const auto& rr : r.redirects) {
      // Operators that only read are skipped. ReadWrite counts as output because `<>` opens its
      // target for writing too.
      switch (rr.op) {
        case Op::Input:
        case Op::DupInput:
        case Op::HereDoc:
        case Op::HereString:
          continue;
        case Op::DupOutput:
          // `>&` names either a descriptor or a file. `2>&1`, `>&-` and `>&3-` consist of digits
          // and dashes and are skipped, while `>&/dev/sda` goes on to the device check. An empty
          // word does not count as digits.
          if (rr.target.known()) {
            const std::string t = rr.target.text();
            bool digits = !t.empty();
            for (char c : t) digits = digits && ((c >= '0' && c <= '9') || c == '-');
            if (digits) continue;  // another descriptor, or closing one
          } else if (!rr.target.unknown()) {
            continue;  // $? and the like
          }
          break;
        case Op::Output:
        case Op::Append:
        case Op::Clobber:
        case Op::ReadWrite:
        case Op::OutputBoth:
        case Op::AppendBoth:
          break;
      }
      device_target(r, rr.target, kRedirect);
    }
  }

  // --- recursive removal

  // A word that may be read as an option: it begins with a value the line
  // does not know, or with a dash followed by one.
  static bool may_be_option(const Field& f) {
    // True for `$X` and `-$X`, false for `a$X`, whose first character is already decided. An empty
    // word has no pieces, so this test must precede the access to pieces[0].
    if (f.pieces.empty()) return false;
    if (f.pieces[0].kind == FieldPiece::Kind::Unknown) return true;
    return f.pieces[0].kind == FieldPiece::Kind::Text && f.pieces[0].text.starts_with('-') && !f.known();
  }

  // The words after the program: a known one before `--` that begins with
  // a dash goes to `option` (which may take the words after it by moving
  // the index on), every other to `operand`, with whether `--` came.
  template <class Option, class Operand>
  static void each_argument(const CommandRun& r, Option option, Operand operand) {
    // An operand does not end the options, so `rm / -rf` still yields `-rf` as an option. Words
    // that are not fully known go to `operand` even when they begin with a dash, and so does a
    // lone `-`.
    bool options_done = false;
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const Field& f = r.argv[i];
      if (!options_done && f.known()) {
        const std::string t = f.text();
        if (t == "--") {
          options_done = true;
          continue;
        }
        if (t.size() > 1 && t[0] == '-') {
          // The index is passed by reference: when the callback advances it to take a value, the
          // loop's own increment steps past that value. The callback may rely on `t` having at
          // least two characters.
          option(t, i);
          continue;
        }
      }
      operand(f, options_done);
    }
  }

  // Arguments are gathered first and judged afterwards, because a `-r` may follow the targets it
  // applies to. Without a recursive option the targets are looked at only if some other word might
  // turn out to be one.
  void removal(const CommandRun& r) {
    bool recursive = false;
    bool split_unknown = false;   // a value that may be `-rf /` alone
    bool option_unknown = false;  // one word that may be `-r`, or a target
    std::vector<const Field*> targets;
    each_argument(
        r,
        [&](const std::string& t, std::size_t&) {
          if (t.starts_with("--")) {
            std::string_view name = std::string_view(t).substr(2);
            name = name.substr(0, name.find('='));
            // Long options may be shortened, so any prefix counts: `--rec` is taken as
            // `--recursive`. A value after `=` is cut off first.
            if (std::string_view("recursive").starts_with(name)) recursive = true;
          } else if (t.find_first_of("rR") != std::string::npos) {
            recursive = true;
          }
        },
        [&](const Field& f, bool options_done) {
          // An unquoted `$X` may split into several words and so bring both option and target. A
          // quoted `"$X"` stays one word and can be only one of the two.
          if (f.unknown() && f.may_split) split_unknown = true;
          else if (!options_done && may_be_option(f)) option_unknown = true;
          targets.push_back(&f);
        });
    if (!recursive && split_unknown) found(kUnknownTarget, true);
    // A single word cannot be both `-r` and the target, hence the count. `rm "$X"` returns here;
    // `rm "$X" /etc` goes on, since `"$X"` may be `-r`, and /etc is then reported as unknown
    // rather than as a certain deletion.
    if (!recursive && !(option_unknown && targets.size() > 1)) return;
    for (const Field* f : targets) {
      if (f->unknown()) {
        if (recursive) found(kUnknownTarget, true);
        continue;
      }
      for (const auto& p : paths(r, *f)) {
        const bool floor = guard_system_path(p) || guard_home_path(p);
        // `below` paths are tested first because what gets removed there is decided by the input,
        // not by the line. Even a start at the root is therefore reported as unknown input and not
        // as kRoot.
        if (p.below) {
          if (floor || p.kind == GuardPath::Kind::Unknown || p.kind == GuardPath::Kind::Relative ||
              (p.kind == GuardPath::Kind::Home && p.parts.empty()))
            found(kUnknownInput, true);
        } else if (p.kind == GuardPath::Kind::Unknown || p.kind == GuardPath::Kind::Relative) {
          found(kUnknownTarget, true);
        } else if (!recursive) {
          // Here only a possible `-r` led to this target, so a protected path is a doubt and not a
          // certainty.
          if (floor) found(kUnknownTarget, true);
        } else if (guard_system_path(p)) {
          found(kRoot, false);
        } else if (guard_home_path(p)) {
          found(kHome, false);
        }
      }
    }
  }

  void find(const CommandRun& r) {
    FindCall call = guard_find_call(r.argv);
    // A find that neither deletes nor leaves that open is of no interest, wherever it starts.
    if (!call.deletes && !call.unknown) return;
    std::vector<Field> starts;
    for (std::size_t i : call.starts) starts.push_back(r.argv[i]);
    // Without a starting point GNU find searches the current directory, so `.` stands in and is
    // resolved against each possible working directory.
    if (starts.empty()) starts.push_back(Field{{{FieldPiece::Kind::Text, ".", {}}}, false, false});
    for (const auto& s : starts) {
      if (s.unknown()) {
        found(kUnknownInput, true);
        continue;
      }
      for (const auto& p : paths(r, s)) {
        // Filters excuse only the home directory itself. A system path, or a start that cannot be
        // placed, is reported with or without them.
        const bool home = p.kind == GuardPath::Kind::Home && p.parts.empty() && !call.filters;
        if (p.kind == GuardPath::Kind::Unknown || p.kind == GuardPath::Kind::Relative || guard_system_path(p) || home)
          found(kUnknownInput, true);
      }
    }
  }

  // --- disks

  void dd(const CommandRun& r) {
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const Field& f = r.argv[i];
      if (f.pieces.empty()) continue;
      const FieldPiece& head = f.pieces[0];
      if (head.kind == FieldPiece::Kind::Unknown) {
        found(kUnknownTarget, true);  // may be of=…
        continue;
      }
      if (head.kind != FieldPiece::Kind::Text) continue;
      if (!head.text.starts_with("of=")) continue;
      // Works on a copy, as the run is const. For `of=$X` the pieces are the text `of=` and an
      // Unknown; cutting three characters leaves an empty text piece, which is dropped so that the
      // value's own first piece leads the path.
      Field target = f;
      target.pieces[0].text.erase(0, 3);
      if (target.pieces[0].text.empty()) target.pieces.erase(target.pieces.begin());
      if (target.unknown()) {
        found(kUnknownTarget, true);
        continue;
      }
      for (const auto& p : paths(r, target)) {
        // Stricter than the other device checks: any path beneath /dev counts, whether or not
        // guard_device_path knows it.
        const bool under_dev = p.kind == GuardPath::Kind::Absolute && !p.parts.empty() && p.parts[0].text == "dev";
        if (p.kind == GuardPath::Kind::Unknown) found(kUnknownTarget, true);
        else if (under_dev || guard_device_path(p)) found(kDd, p.kind == GuardPath::Kind::Relative);
      }
    }
  }

  // Every operand that is not an option names a device the program writes.
  void operands_onto_devices(const CommandRun& r, std::string_view reason, bool unknown_counts) {
    each_argument(
        r,
        [&](const std::string& t, std::size_t&) {
          // `--opt=/dev/x`, `-o/dev/x`: a value may name the device too.
          auto eq = t.find('=');
          // Takes what follows the first `=`, so `--opt=/dev/sda` is checked as `/dev/sda`. An
          // option whose value is not known does not come here: each_argument hands it to the
          // operand callback.
          if (eq != std::string::npos) {
            Field value{{{FieldPiece::Kind::Text, t.substr(eq + 1), {}}}, false, false};
            device_target(r, value, reason);
          }
        },
        [&](const Field& f, bool) {
          if (f.unknown() || f.input()) {
            // For a guessed program an unknown operand adds nothing, and the unknown name is left
            // as the reason.
            if (unknown_counts) found(kUnknownTarget, true);
            return;
          }
          device_target(r, f, reason);
        });
  }

  // The partitioners' forms that only print.
  static bool partition_listing(const CommandRun& r, const std::string& name) {
    // True only if some word asks for a listing and no word rules it out. `parted /dev/sda print`
    // passes: the device is skipped by its slash and `print` sets the flag. `parted /dev/sda
    // mklabel gpt` fails at `mklabel`, and its operands are then checked against devices.
    constexpr std::string_view kSfdisk[] = {"-l", "--list", "-d", "--dump", "-J", "--json", "-s", "--show-size",
                                            "-V", "--verify", "-g", "--show-geometry", "-r", "--raw", "--help",
                                            "--version"};
    constexpr std::string_view kSgdisk[] = {"-p", "--print", "-i", "--info", "-v", "--verify", "-O",
                                            "--print-mbr", "-L", "--list-types", "--help", "--version"};
    constexpr std::string_view kParted[] = {"-l", "--list", "--help", "--version", "-v", "-h"};
    bool listing = false;
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const Field& f = r.argv[i];
      // An undecided word could be an option that writes, so the listing exemption is lost.
      if (!f.known()) return false;
      const std::string t = f.text();
      if (name == "sfdisk" && guard_one_of(kSfdisk, t)) listing = true;
      if (name == "sgdisk" && guard_one_of(kSgdisk, t)) listing = true;
      if (name == "parted" && guard_one_of(kParted, t)) listing = true;
      // sgdisk writes with any other option.
      if (name == "sgdisk" && t.starts_with('-') && !guard_one_of(kSgdisk, t)) return false;
      // parted runs the commands after the device; `print` only reads.
      if (name == "parted" && !t.starts_with('-') && !t.starts_with('/') && t != "print" && t != "p" &&
          t != "unit" && t != "s" && t != "b" && t != "mib" && t != "gb")
        return false;
      if (name == "parted" && (t == "print" || t == "p")) listing = true;
    }
    // Without any listing word, as in `sfdisk /dev/sda`, the call counts as one that writes.
    return listing;
  }

  // The destination is the last operand unless a target directory option names one, in which case
  // all operands are sources. The destination is judged first as the file written, then as a
  // directory that receives the sources under their own names.
  void copy(const CommandRun& r) {
    std::vector<const Field*> operands;
    std::optional<Field> target_dir;
    each_argument(
        r,
        [&](const std::string& t, std::size_t& i) {
          if (t.starts_with("--target-directory=")) {
            target_dir = Field{{{FieldPiece::Kind::Text, t.substr(19), {}}}, false, false};
          } else if (t == "-t" || t == "--target-directory") {
            if (i + 1 < r.argv.size()) target_dir = r.argv[++i];
          } else if (t[1] != '-' && t.find('t') != std::string::npos) {
            // -at DIR, -tDIR
            auto at = t.find('t');
            // In `-at DIR` the `t` is at index 2 and ends the word, so the next argument is taken.
            // In `-t/dev` it is at index 1 and the rest, `/dev`, is the directory.
            if (at + 1 < t.size()) target_dir = Field{{{FieldPiece::Kind::Text, t.substr(at + 1), {}}}, false, false};
            else if (i + 1 < r.argv.size()) target_dir = r.argv[++i];
          }
        },
        [&](const Field& f, bool options_done) {
          // The word may be a target directory option, which would change which operand is the
          // destination. It is still kept as an operand so the remaining checks run.
          if (!options_done && may_be_option(f)) found(kUnknownTarget, true);
          operands.push_back(&f);
        });
    if (!target_dir && operands.size() < 2) return;
    // Copied before pop_back, which leaves only the sources in `operands` for the loop below.
    const Field dest = target_dir ? *target_dir : *operands.back();
    if (!target_dir) operands.pop_back();
    device_target(r, dest, kOverwrite);
    if (dest.unknown() || dest.input()) return;
    // Into a directory of devices: each source keeps its name there.
    for (const auto& dir : paths(r, dest)) {
      const bool device_dir = dir.kind == GuardPath::Kind::Absolute && !dir.parts.empty() && dir.parts[0].text == "dev" &&
                              (dir.parts.size() == 1 || guard_device_path(dir));
      const bool unknown_dir = dir.kind == GuardPath::Kind::Relative;
      if (!device_dir && !unknown_dir) continue;
      for (const Field* src : operands) {
        if (src->unknown() || src->input()) {
          found(kUnknownTarget, true);
          continue;
        }
        // Only the last name of the source matters, so it is resolved from `/` whatever the
        // working directory. For `cp sda /dev` it gives `sda`, which appended to the directory
        // makes `/dev/sda`. A source without a name, such as `/`, is skipped.
        GuardPath s = guard_resolve_path(*src, GuardPlace::at("/"));
        if (s.parts.empty()) continue;
        GuardPath into = dir;
        into.parts.push_back(s.parts.back());
        if (guard_device_path(into)) found(kOverwrite, unknown_dir);
      }
    }
  }

  // --- databases

  // Text read from the input that the line does not decide: none when it
  // is the host's own (a file, a file printed), or the terminal.
  bool input_made_by_line(const CommandRun& r) const {
    // True means that the line produces the text but does not settle it. `cat dump.sql | mysql`
    // gives false, `python gen.py | mysql` gives true; one producer outside kFileReaders is
    // enough.
    if (r.input != RunInput::Pipe && r.input != RunInput::Text) return false;
    if (guard_input_text(line_, r)) return false;
    if (r.input == RunInput::Text) return true;
    for (std::size_t p : r.producers) {
      const CommandRun& producer = line_.runs[p];
      const std::string name = guard_run_program(producer);
      if (!guard_one_of(kFileReaders, name)) return true;
    }
    return false;
  }

  void redis(const CommandRun& r) {
    // Options that take a value; the first other word is the command.
    constexpr std::string_view kValues[] = {
        "-h", "-p", "-s", "-a", "-u", "-r", "-i", "-n", "-d", "-D", "-t", "--user", "--pass", "--cacert",
        "--cacertdir", "--cert", "--key", "--tls-ciphers", "--tls-ciphersuites", "--sni", "--pattern", "--count",
        "--quoted-pattern", "--eval", "--rdb", "--functions-rdb", "--memkeys-samples", "--pipe-timeout",
        "--replica", "--cluster-only-masters", "--intrinsic-latency", "--lru-test"};
    // Steps over options and their values to the command. In `redis-cli -h db -n 2 flushall` both
    // values are skipped and `i` stops at 5. The loop also stops at a word that is not known,
    // which is then judged as the command.
    std::size_t i = 1;
    bool cluster = false;
    for (; i < r.argv.size(); ++i) {
      const Field& f = r.argv[i];
      if (!f.known()) break;
      const std::string t = f.text();
      if (!t.starts_with('-')) break;
      if (t == "--cluster") {
        cluster = true;
        continue;
      }
      if (guard_one_of(kValues, t)) ++i;
    }
    // `i` can pass the end by one when the last word is an option that takes a value, hence `>=`.
    if (i >= r.argv.size()) {
      // Commands read from the input, one a line.
      if (auto text = guard_input_text(line_, r)) {
        for (auto line : split_lines(*text)) {
          auto words = guard_words(line);
          if (!words.empty() && flushes(words[0])) found(kRedis, false);
        }
      } else if (input_made_by_line(r)) {
        found(kUnknownTarget, true);
      }
      return;
    }
    for (std::size_t k = i; k < r.argv.size(); ++k) {
      const Field& f = r.argv[k];
      if (f.unknown()) found(kUnknownTarget, true);
      else if (flushes(f.text())) found(kRedis, false);
      // Normally only the command word counts, so `redis-cli set k flushall` is not matched. After
      // `--cluster` the Redis command may come later, behind a subcommand and an address, so all
      // remaining words are compared.
      if (!cluster) break;
    }
  }

  static bool flushes(std::string_view word) {
    const std::string w = ascii_lower(word);
    return w == "flushall" || w == "flushdb";
  }

  // The pieces are views into `text`, which must outlive them. A final newline adds no empty line:
  // `a\n` gives just `a`.
  static std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      auto nl = text.find('\n');
      out.push_back(text.substr(0, nl));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return out;
  }

  void sql_text(const Field& f) {
    if (f.unknown()) found(kUnknownTarget, true);
    else if (guard_sql_drops_database(f.text())) found(kDropDatabase, false);
  }

  // Looks for SQL given as an option, `-c` or `--command` for psql and `-e` or `--execute` for the
  // others. Input is considered only when no such option was seen.
  void sql_client(const CommandRun& r, bool psql) {
    const std::string_view short_opt = psql ? "-c" : "-e";
    bool any_text = false;
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const Field& f = r.argv[i];
      if (f.pieces.empty()) continue;
      if (f.pieces[0].kind == FieldPiece::Kind::Unknown) {
        found(kUnknownTarget, true);  // may be the option and its text
        continue;
      }
      if (f.pieces[0].kind != FieldPiece::Kind::Text) continue;
      const std::string& head = f.pieces[0].text;
      // The word without its first `n` characters. For `--execute=$X`, `eq` is 7 and `n` is 10,
      // which empties the first piece; it is dropped and the Unknown that remains makes sql_text
      // report the target.
      auto rest = [&](std::size_t n) {
        Field t = f;
        t.pieces[0].text.erase(0, n);
        if (t.pieces[0].text.empty()) t.pieces.erase(t.pieces.begin());
        return t;
      };
      if (head.starts_with("--")) {
        std::string_view name = std::string_view(head).substr(2);
        auto eq = name.find('=');
        name = name.substr(0, eq);
        const std::string_view full = psql ? "command" : "execute";
        // Shortened long options count from three letters on, so `--exe` is read as `--execute`.
        if (name.size() < 3 || !full.starts_with(name)) continue;
        any_text = true;
        if (eq != std::string_view::npos) sql_text(rest(2 + eq + 1));
        else if (i + 1 < r.argv.size()) sql_text(r.argv[++i]);
        continue;
      }
      if (head.starts_with('-') && !head.starts_with("--")) {
        auto at = head.find(short_opt[1]);
        // The letter after others that take no value (`-ve`, `-Ne`); a
        // password attached to -p may hold anything.
        if (at == std::string::npos || head.find('p') < at) continue;
        // `-Ne` has its letter at index 2, at the end, so the SQL is the next argument. `-e$X`
        // ends its first piece the same way, but the second piece shows that the value is
        // attached.
        any_text = true;
        if (at + 1 < head.size() || f.pieces.size() > 1) sql_text(rest(at + 1));
        else if (i + 1 < r.argv.size()) sql_text(r.argv[++i]);
      }
    }
    if (any_text) return;
    if (auto text = guard_input_text(line_, r)) {
      if (guard_sql_drops_database(*text)) found(kDropDatabase, false);
    } else if (input_made_by_line(r)) {
      found(kUnknownTarget, true);
    }
  }

  // --- shells reading their input

  void shell_input(const CommandRun& r) {
    WrappedCall call = guard_wrapped_call(r.argv);
    // Only a shell that takes its commands from a pipe is judged here.
    if (call.kind != WrappedCall::Kind::ShellInput || r.input != RunInput::Pipe) return;
    if (guard_input_text(line_, r)) return;  // walked as shell text
    for (std::size_t p : r.producers) {
      const CommandRun& producer = line_.runs[p];
      const std::string name = guard_run_program(producer);
      // A download piped into a shell needs the user; a file of the host
      // is the host's.
      if (name == "curl" || name == "wget" || guard_one_of(kFileReaders, name)) continue;
      found(kUnknownShellText, true);
    }
  }

  // Held by reference, so the LineRuns must outlive the Floor. The `producers` of a run are
  // indexes into its `runs`.
  const LineRuns& line_;
  std::optional<std::string> specific_;  // a floor target read from the line
  std::optional<std::string> unknown_;   // a target or program the line leaves unknown
};

}  // namespace

// Takes a bare program name in lower case, without a path. The prefix covers forms like
// `mkfs.ext4`; plain `mkfs` comes from the table.
bool guard_floor_program(std::string_view name) {
  return guard_one_of(kFloorPrograms, name) || name.starts_with("mkfs.");
}

// No value means only that nothing here refuses the line. The reasons are copied into strings
// along the way, and the Floor itself lasts for this one expression.
std::optional<GuardVerdict> guard_floor(const LineRuns& line) { return Floor(line).verdict(); }

}  // namespace pelorix::ai

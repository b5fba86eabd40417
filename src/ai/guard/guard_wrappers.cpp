/*
 * Finds the command that a program such as sudo, env, timeout or `sh -c` runs for its caller, and
 * reads the command lines of find and xargs. guard_wrapped_call picks the wrapper by the base name
 * of the first word, read_options walks its options, and `after` steps over the operands that
 * belong to the wrapper. The answer is the index of a program, text for a shell, or a shell that
 * reads its input. One call removes one layer, so `sudo env ls` takes two. Indices refer to the
 * argv passed in and mean nothing without it. A word whose text is not known ends the reading of
 * options.
 */
#include "ai/guard/guard_wrappers.hpp"

#include "ai/guard/guard_text.hpp"
#include "ai/guard/shell_chars.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "rbash", "yash"};

// What a wrapper's options say, read the way getopt_long reads them.
struct Options {
  // May equal the size of argv, when nothing follows the options.
  std::size_t operand = 0;  // the first word that is no option
  bool unknown = false;     // stopped at a word the line does not know
  std::string flags;        // short options without a value, and those with one
  struct Value {
    std::string name;  // a letter, or a long option's full name
    std::size_t word;  // argv index of the word holding it (attached or not)
    std::string attached;  // the value's text where it is attached to the option
    bool separate = false;
  };
  std::vector<Value> values;

  // Finds short options only; long ones are kept in `values` even when they take no value, so
  // callers ask for both, as in `has('x') || value("exec")`.
  bool has(char c) const { return flags.find(c) != std::string::npos; }
  // Searches from the back, so the last use of an option wins: `timeout -s INT -s KILL` gives
  // KILL. The pointer is good as long as the Options lives unchanged.
  const Value* value(std::string_view name) const {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }
};

// `longs`: blank-separated names, `=` after one that takes a value. A
// short option in `with_value` takes one (attached or the next word), in
// `optional` only attached.
Options read_options(std::span<const Field> argv, std::size_t from, std::string_view with_value,
                     std::string_view longs = {}, std::string_view optional = {}, bool plus = false) {
  // In `timeout -k 5 -sKILL 10 ls`, `-k` takes word 2 as a separate value, `-sKILL` holds its
  // value in word 3, and `10` ends the options with `operand` at 4.
  Options o;
  std::size_t i = from;
  for (; i < argv.size(); ++i) {
    const Field& f = argv[i];
    // Such a word may be an option, a value or the program, so nothing after it can be placed.
    // `operand` is left pointing at it.
    if (!f.known()) {
      o.unknown = true;
      break;
    }
    const std::string w = f.text();
    // `--` is stepped over, and the word after it is an operand even if it starts with a dash.
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      std::string_view name = std::string_view(w).substr(2);
      auto eq = name.find('=');
      const bool has_eq = eq != std::string_view::npos;
      if (has_eq) name = name.substr(0, eq);
      // The exact name, else the one it abbreviates.
      std::string_view found, exact;
      int matches = 0;
      std::string_view list = longs;
      while (!list.empty()) {
        auto blank = list.find(' ');
        std::string_view item = list.substr(0, blank);
        list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
        std::string_view bare = item.ends_with('=') ? item.substr(0, item.size() - 1) : item;
        if (bare == name) exact = item;
        if (bare.starts_with(name)) {
          found = item;
          ++matches;
        }
      }
      // An exact name wins over longer ones: for ionice, `--class` fits both `class` and
      // `classdata`. An abbreviation must fit one name; timeout's `--ver` fits `verbose` and
      // `version` and is skipped without a record.
      std::string_view item = !exact.empty() ? exact : matches == 1 ? found : std::string_view();
      if (item.ends_with('=')) {
        std::string full(item.substr(0, item.size() - 1));
        if (has_eq) {
          o.values.push_back({full, i, w.substr(w.find('=') + 1), false});
        } else {
          // The value is the next word, which is stepped over so that it is not taken for an
          // operand.
          o.values.push_back({full, i + 1, {}, true});
          ++i;
        }
      } else if (!item.empty()) {
        o.values.push_back({std::string(item), i, {}, false});
      }
      continue;
    }
    // A lone `-` is an operand. With `plus`, words like `+o` are options too, as bash reads them.
    if (w.size() > 1 && (w[0] == '-' || (plus && w[0] == '+'))) {
      // Letters may be bundled: `-xn5` for watch gives the flags `x` and `n`, and `n` has the
      // value `5`. An option with a value ends the bundle, since the rest of the word is that
      // value.
      for (std::size_t k = 1; k < w.size(); ++k) {
        char c = w[k];
        o.flags += c;
        if (with_value.find(c) != std::string_view::npos) {
          if (k + 1 < w.size()) {
            o.values.push_back({std::string(1, c), i, w.substr(k + 1), false});
          } else {
            o.values.push_back({std::string(1, c), i + 1, {}, true});
            ++i;
          }
          break;
        }
        // The rest of the word belongs to the option, so in nsenter's `-n/run/x` the letters after
        // `n` do not become flags.
        if (optional.find(c) != std::string_view::npos) break;
      }
      continue;
    }
    break;
  }
  // An option that lacks its value at the end of the line moves `i` one past the size of argv.
  o.operand = std::min(i, argv.size());
  return o;
}

// The value of an option as a field of its own.
Field value_field(std::span<const Field> argv, const Options::Value& v) {
  // An option at the end of the line has no next word, and an empty field stands for its value.
  if (v.separate) return v.word < argv.size() ? argv[v.word] : Field{};
  Field f;
  f.pieces.push_back({FieldPiece::Kind::Text, v.attached, {}});
  return f;
}

// Past the end there is no program, and the default call says so; callers may pass an index
// without checking it.
WrappedCall program_at(std::size_t i, std::size_t size) {
  WrappedCall c;
  if (i < size) {
    c.kind = WrappedCall::Kind::Program;
    c.program = i;
  }
  return c;
}

// Takes the words from `from` up to but not including `to`, cut at the end of argv, so callers may
// name a range that runs past it.
WrappedCall shell_text(std::span<const Field> argv, std::size_t from, std::size_t to) {
  WrappedCall c;
  c.kind = WrappedCall::Kind::ShellText;
  for (std::size_t i = from; i < to && i < argv.size(); ++i) c.text.push_back(argv[i]);
  return c;
}

WrappedCall shell_text(Field text) {
  WrappedCall c;
  c.kind = WrappedCall::Kind::ShellText;
  c.text.push_back(std::move(text));
  return c;
}

// The program after `o`'s options and `skip` operands of the wrapper's
// own; a word the line does not know stands as the program.
WrappedCall after(const Options& o, std::size_t skip, std::span<const Field> argv) {
  // The wrapper's own operands are not counted off here, because the unknown word may already be
  // the program.
  if (o.unknown) return program_at(o.operand, argv.size());
  std::size_t i = o.operand;
  // An unknown operand may expand to more than one word and bring the program with it: `timeout $T
  // ls` gives word 1, not `ls`.
  for (; skip > 0 && i < argv.size(); --skip, ++i)
    if (!argv[i].known()) return program_at(i, argv.size());
  return program_at(i, argv.size());
}

WrappedCall sudo(std::span<const Field> argv, bool doas) {
  Options o = doas ? read_options(argv, 1, "uC")
                   : read_options(argv, 1, "ughpUCDrtT",
                                  "user= group= host= prompt= other-user= close-from= chdir= role= type= "
                                  "command-timeout= askpass background bell edit help list login non-interactive "
                                  "preserve-env preserve-groups remove-timestamp reset-timestamp set-home shell "
                                  "stdin validate version");
  // -e edits files, -l names a command without running it.
  if (!doas && (o.has('e') || o.has('l') || o.has('v') || o.has('V') || o.value("edit") || o.value("list") ||
                o.value("validate") || o.value("version")))
    return {};
  WrappedCall c = after(o, 0, argv);
  // The directory is handed on as a field, not as text, since the line may not know it.
  for (std::string_view name : {"D", "chdir"})
    if (const auto* v = o.value(name)) c.chdir = value_field(argv, *v);
  return c;
}

WrappedCall env(std::span<const Field> argv) {
  Options o = read_options(argv, 1, "uCS",
                           "ignore-environment null unset= chdir= split-string= debug default-signal "
                           "ignore-signal block-signal list-signal-handling help version");
  std::optional<Field> chdir;
  for (std::string_view name : {"C", "chdir"})
    if (const auto* v = o.value(name)) chdir = value_field(argv, *v);
  // Comes before the test for unknown words, because the text of `-S` names the command whatever
  // follows. Words after the options are added behind it: `env -S 'ls -l' /tmp` gives `ls -l`,
  // then `/tmp`.
  for (std::string_view name : {"S", "split-string"})
    if (const auto* v = o.value(name)) {
      WrappedCall c = shell_text(argv, o.operand, argv.size());
      c.text.insert(c.text.begin(), value_field(argv, *v));
      c.chdir = chdir;
      return c;
    }
  if (o.unknown) return program_at(o.operand, argv.size());
  std::vector<std::size_t> assignments;
  std::size_t i = o.operand;
  // An assignment needs a known name and `=` in its first piece, while its value may be unknown.
  // `env B=1 A="$x" ls` gives the assignments 1 and 2 and the program 3.
  for (; i < argv.size(); ++i) {
    const Field& f = argv[i];
    if (f.pieces.empty() || f.pieces[0].kind != FieldPiece::Kind::Text) break;
    const std::string& head = f.pieces[0].text;
    auto eq = head.find('=');
    if (eq == std::string::npos || eq == 0 || !shell_name_start(head[0])) break;
    bool name = true;
    for (std::size_t k = 0; k < eq; ++k) name = name && shell_name_char(head[k]);
    if (!name) break;
    assignments.push_back(i);
  }
  WrappedCall c = program_at(i, argv.size());
  c.chdir = chdir;
  c.assignments = std::move(assignments);
  return c;
}

// `o` must be listed as taking a value: in `bash -euo pipefail -c 'ls'` it takes word 2. Otherwise
// `pipefail` would be read as a script file and `-c` missed.
WrappedCall shell(std::span<const Field> argv) {
  Options o = read_options(argv, 1, "oO", "rcfile= init-file= norc noprofile login posix restricted debugger "
                                          "dump-strings dump-po-strings noediting verbose help version",
                           {}, true);
  if (o.unknown) return program_at(o.operand, argv.size());
  // The text is the first operand, not the word attached to `-c`, so `bash -ec 'ls'` works too.
  // Just one word is taken, as later ones are the parameters of that text.
  if (o.has('c')) {
    if (o.operand >= argv.size()) return {};
    return shell_text(argv, o.operand, o.operand + 1);
  }
  // With `-s` the operands are parameters, and the commands come from the input, as they do with
  // no operand.
  if (o.operand < argv.size() && !o.has('s')) return {};  // a script file of the host
  WrappedCall c;
  c.kind = WrappedCall::Kind::ShellInput;
  return c;
}

WrappedCall su(std::span<const Field> argv, bool runuser) {
  Options o = read_options(argv, 1, "cgGsuCw",
                           "command= session-command= group= supp-group= shell= login preserve-environment pty "
                           "whitelist-environment= fast user= help version");
  // Asked before the test for unknown words: once the command text has been read, an unknown word
  // after it, such as the user, does not hide it.
  for (std::string_view name : {"c", "command", "session-command", "C"})
    if (const auto* v = o.value(name)) return shell_text(value_field(argv, *v));
  if (o.unknown) return program_at(o.operand, argv.size());
  // With a user option, runuser starts the program itself and no shell: in `runuser -u www-data
  // ls` the program is word 3.
  if (runuser && (o.value("u") || o.value("user"))) return program_at(o.operand, argv.size());
  return {};
}

WrappedCall flock(std::span<const Field> argv) {
  Options o = read_options(argv, 1, "wEc", "shared exclusive unlock nonblock timeout= conflict-exit-code= close "
                                           "command= no-fork verbose help version");
  // This is `-c` among the options. After FILE the options have ended, so there it is looked for
  // by hand.
  for (std::string_view name : {"c", "command"})
    if (const auto* v = o.value(name)) return shell_text(value_field(argv, *v));
  if (o.unknown) return program_at(o.operand, argv.size());
  // flock FILE [-c] COMMAND …, or flock FD: nothing to run.
  std::size_t i = o.operand + 1;
  // In `flock /tmp/l -c 'ls'` the file is word 1 and `-c` word 2, and word 3 alone is the text. In
  // `flock /tmp/l ls` the program is word 2.
  if (i < argv.size() && argv[i].known() && (argv[i].text() == "-c" || argv[i].text() == "--command"))
    return shell_text(argv, i + 1, i + 2);
  return program_at(i, argv.size());
}

WrappedCall watch(std::span<const Field> argv) {
  Options o = read_options(argv, 1, "nq", "interval= differences beep errexit chgexit equexit= color no-color exec "
                                          "precise no-title no-wrap no-linewrap help version");
  if (o.unknown) return program_at(o.operand, argv.size());
  // With `-x` watch runs the program directly; otherwise it hands its words to `sh -c`, so a `|`
  // or `;` in them counts.
  if (o.has('x') || o.value("exec")) return program_at(o.operand, argv.size());
  if (o.operand >= argv.size()) return {};
  return shell_text(argv, o.operand, argv.size());
}

}  // namespace

std::string guard_run_program(const CommandRun& run) {
  return run.argv.empty() ? std::string() : guard_program_name(run.argv[0]);
}

// `/usr/bin/sudo` becomes `sudo`, so a path does not hide a wrapper. An unknown word gives an
// empty name, which matches no wrapper.
std::string guard_program_name(const Field& word) {
  if (!word.known()) return {};
  std::string text = word.text();
  auto slash = text.find_last_of('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A default call comes back both for a program that is no wrapper and for a wrapper used in a mode
// that starts nothing, so it does not tell the two apart.
WrappedCall guard_wrapped_call(std::span<const Field> argv) {
  if (argv.empty()) return {};
  const std::string name = guard_program_name(argv[0]);
  const std::size_t n = argv.size();
  if (name == "sudo" || name == "doas" || name == "pkexec") return sudo(argv, name != "sudo");
  if (name == "env") return env(argv);
  if (name == "nohup" || name == "builtin" || name == "unbuffer" || name == "setsid")
    return after(read_options(argv, 1, {}), 0, argv);
  // The one operand stepped over is the duration.
  if (name == "timeout")
    return after(read_options(argv, 1, "sk", "signal= kill-after= preserve-status foreground verbose help version"),
                 1, argv);
  if (name == "nice") return after(read_options(argv, 1, "n", "adjustment= help version"), 0, argv);
  if (name == "ionice") {
    Options o = read_options(argv, 1, "cnpPu", "class= classdata= pid= pgid= uid= ignore help version");
    // With these options ionice works on processes that already run, and its operands are not a
    // program.
    if (o.value("p") || o.value("P") || o.value("u") || o.value("pid") || o.value("pgid") || o.value("uid")) return {};
    return after(o, 0, argv);
  }
  if (name == "chrt") {
    Options o = read_options(argv, 1, "TPD", "sched-runtime= sched-period= sched-deadline= pid all-tasks max "
                                             "reset-on-fork verbose batch fifo idle other rr deadline help version");
    if (o.has('p') || o.has('m') || o.value("pid") || o.value("max")) return {};
    return after(o, 1, argv);
  }
  if (name == "taskset") {
    // `-c` takes no value here; the CPU list is the operand that is stepped over. `taskset -c 0,1
    // ls` gives `operand` 2 and the program 3.
    Options o = read_options(argv, 1, {}, "all-tasks cpu-list pid help version");
    if (o.has('p') || o.value("pid")) return {};
    return after(o, 1, argv);
  }
  if (name == "stdbuf") return after(read_options(argv, 1, "ioe", "input= output= error= help version"), 0, argv);
  // The namespace options take a file only when it is attached, so in `nsenter -t 1 -m ls` the
  // `ls` stays the program, word 4.
  if (name == "nsenter")
    return after(read_options(argv, 1, "tSGe", "target= setuid= setgid= env all preserve-credentials no-fork "
                                                "follow-context keep-caps join-cgroup help version",
                              "muinpUCTrw"),
                 0, argv);
  if (name == "chroot") return after(read_options(argv, 1, {}, "userspec= groups= skip-chdir help version"), 1, argv);
  if (name == "time")
    return after(read_options(argv, 1, "fo", "format= output= append portability verbose quiet help version"), 0,
                 argv);
  // `-v` and `-V` look a name up without running it.
  if (name == "command") {
    Options o = read_options(argv, 1, {});
    if (o.has('v') || o.has('V')) return {};
    return after(o, 0, argv);
  }
  if (name == "exec") return after(read_options(argv, 1, "a"), 0, argv);
  // The applet is reported as the program, so for `busybox sh -c 'ls'` a further call on the words
  // from `sh` on finds the text.
  if (name == "busybox" || name == "toybox") return after(read_options(argv, 1, {}), 0, argv);
  if (name == "strace" || name == "ltrace")
    return after(read_options(argv, 1, "oepsuEPabIOSXAnDFlwL"), 0, argv);
  if (name == "flock") return flock(argv);
  if (name == "script") {
    Options o = read_options(argv, 1, "cEmTIOB", "command= echo= log-in= log-out= log-io= log-timing= "
                                                 "logging-format= output-limit= append flush force quiet return "
                                                 "timing help version",
                             "t");
    for (std::string_view v : {"c", "command"})
      if (const auto* val = o.value(v)) return shell_text(value_field(argv, *val));
    return {};
  }
  if (name == "su" || name == "runuser") return su(argv, name == "runuser");
  if (name == "sg") {
    // sg [-] GROUP [-c] COMMAND
    std::size_t i = 1;
    // In `sg docker -c 'ls'` the group is word 1 and is stepped over unread, `-c` is word 2, and
    // the text is word 3.
    if (i < n && argv[i].known() && argv[i].text() == "-") ++i;
    ++i;
    if (i < n && argv[i].known() && argv[i].text() == "-c") ++i;
    if (i >= n) return {};
    return shell_text(argv, i, i + 1);
  }
  if (name == "watch") return watch(argv);
  if (name == "eval") {
    WrappedCall c = shell_text(argv, 1, n);
    // eval runs in the calling shell, so assignments and directory changes in its text outlast it,
    // unlike those of `sh -c`.
    c.same_shell = true;
    return c;
  }
  if (guard_one_of(kShells, name)) return shell(argv);
  return {};
}

// Reads the options before the start points, the start points, then the expression. `find /a /b
// -name x -exec rm {} +` gives the starts 1 and 2, a filter from `-name`, and one command from
// word 6 up to word 8, the `+`. With no path given, `starts` stays empty.
FindCall guard_find_call(std::span<const Field> argv) {
  FindCall call;
  std::size_t i = 1;
  // -H, -L, -P, -D debugopts, -Olevel come before the start points.
  for (; i < argv.size() && argv[i].known(); ++i) {
    const std::string w = argv[i].text();
    if (w == "-H" || w == "-L" || w == "-P" || w.starts_with("-O")) continue;
    if (w == "-D") {
      ++i;
      continue;
    }
    break;
  }
  for (; i < argv.size(); ++i) {
    const Field& f = argv[i];
    if (!f.known()) {
      // A start point or an expression word: either way not known.
      call.unknown = true;
      call.starts.push_back(i);
      continue;
    }
    const std::string w = f.text();
    // The first word that looks like part of the expression ends the start points and is left for
    // the loop below.
    if ((w.size() > 1 && w[0] == '-') || w == "(" || w == "!" || w == ",") break;
    call.starts.push_back(i);
  }
  // Options and actions; every other primary is a test that picks entries.
  constexpr std::string_view kNoFilter[] = {
      "-depth",   "-d",      "-maxdepth", "-mindepth", "-mount", "-xdev",     "-noleaf", "-ignore_readdir_race",
      "-follow",  "-daystart", "-regextype", "-warn",  "-nowarn", "-help",   "-version", "-print", "-print0",
      "-ls",      "-delete", "-prune",     "-quit",   "-true",   "(",        ")",        "-o",     "-or",
      "-a",       "-and",    ",",          "-fprint", "-fprint0", "-fls",    "-printf",  "-fprintf"};
  constexpr std::string_view kWithValue[] = {"-maxdepth", "-mindepth", "-regextype", "-fprint", "-fprint0", "-fls",
                                             "-printf"};
  for (; i < argv.size(); ++i) {
    const Field& f = argv[i];
    if (!f.known()) {
      call.unknown = true;
      continue;
    }
    const std::string w = f.text();
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      FindCall::Exec e;
      e.begin = i + 1;
      e.in_directory = w == "-execdir" || w == "-okdir";
      std::size_t k = e.begin;
      for (; k < argv.size(); ++k) {
        if (!argv[k].known()) continue;
        const std::string t = argv[k].text();
        // A `+` ends the command only right after `{}`; in `-exec expr 1 + 2 ;` it is an argument.
        // Without an end, the command runs to the end of argv.
        if (t == ";" || (t == "+" && k > e.begin && argv[k - 1].known() && argv[k - 1].text() == "{}")) break;
      }
      e.end = k;
      call.execs.push_back(e);
      call.filters = true;  // the command may pick entries itself
      // Goes on after the end mark, so the words of the command are not read as tests and a second
      // `-exec` is still found.
      i = k;
      continue;
    }
    if (w == "-delete") call.deletes = true;
    // The one action here with two values, a file and a format.
    if (w == "-fprintf") {
      i += 2;
      continue;
    }
    // The value is stepped over, or one that starts with a dash would count as a test.
    if (guard_one_of(kWithValue, w)) {
      ++i;
      continue;
    }
    if (w.starts_with('-') && !guard_one_of(kNoFilter, w)) call.filters = true;
  }
  return call;
}

// `program` equals the size of argv when no command is named, so it must be checked before use. A
// bare `-i` does not take the next word: in `xargs -i cp {} /b` the program is word 2.
XargsCall guard_xargs_call(std::span<const Field> argv) {
  Options o = read_options(argv, 1, "adEILnPs",
                           "null arg-file= delimiter= eof replace max-lines max-args= max-procs= interactive "
                           "no-run-if-empty max-chars= verbose exit open-tty process-slot-var= show-limits help "
                           "version",
                           "eil");
  XargsCall call;
  call.unknown = o.unknown;
  call.program = o.operand;
  for (std::string_view name : {"a", "arg-file"})
    if (o.value(name)) call.from_file = true;
  for (std::string_view name : {"I"})
    if (const auto* v = o.value(name)) {
      Field f = value_field(argv, *v);
      // If the text to replace is not known, nobody can tell which words of the command will
      // change.
      if (f.known()) call.replace = f.text();
      else call.unknown = true;
    }
  // -i and --replace without a value replace `{}`.
  if (o.has('i') || o.value("replace")) call.replace = call.replace.value_or("{}");
  return call;
}

}  // namespace pelorix::ai

// Programs that run another command from their arguments, and how: sudo,
// env, nohup, timeout and their kind run the program named after their own
// options; eval, `sh -c`, su -c and watch hand shell text to a shell; a
// shell without a script reads its commands from its input. find and
// xargs, whose commands take paths from elsewhere, are read here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/guard/guard_expansion.hpp"

namespace pelorix::ai {

// The base name of a program word the line spells out; empty otherwise.
std::string guard_program_name(const Field& word);
// The base name of the program `run` starts; empty when it names none.
std::string guard_run_program(const CommandRun& run);

struct WrappedCall {
  enum class Kind : std::uint8_t {
    None,        // runs nothing else (or a script file of the host)
    Program,     // runs the command starting at argv[program]
    ShellText,   // hands `text` (its words joined with spaces) to a shell
    ShellInput,  // a shell that reads its commands from its standard input
  };
  Kind kind = Kind::None;
  std::size_t program = 0;
  std::vector<Field> text;
  // The directory it runs the command in (sudo -D, env -C).
  std::optional<Field> chdir;
  // The text runs in the line's own shell (eval), not in a new one.
  bool same_shell = false;
  // env NAME=VALUE, in order: variables the command sees.
  std::vector<std::size_t> assignments;
};

// `argv[0]` is the program. A word the line does not know where an option
// or the program may stand ends the reading there: that word is then the
// program, which is not known.
WrappedCall guard_wrapped_call(std::span<const Field> argv);

// find's reading of its arguments.
struct FindCall {
  std::vector<std::size_t> starts;  // none: `.`
  struct Exec {
    std::size_t begin = 0, end = 0;  // the command's words in argv
    bool in_directory = false;       // -execdir, -okdir
  };
  std::vector<Exec> execs;
  bool deletes = false;
  // Tests that pick entries (-name, -type, -newer …), as opposed to
  // options and actions alone.
  bool filters = false;
  // A word it does not know where an expression may stand.
  bool unknown = false;
};
FindCall guard_find_call(std::span<const Field> argv);

struct XargsCall {
  std::size_t program = 0;           // argv.size(): echo
  std::optional<std::string> replace;  // -I: the text the items replace
  bool from_file = false;              // -a: items from a file, not the input
  bool unknown = false;                // a word it does not know among its options
};
XargsCall guard_xargs_call(std::span<const Field> argv);

}  // namespace pelorix::ai

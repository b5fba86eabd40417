// The read-only rule of every program the guard lets run unasked: which
// options and operands it may take and still neither write, run another
// program nor change the system. A program or option not listed here is not
// read-only. Written once as short spec texts, read into rules on first use
// and never changed afterwards.
//
// A spec is a list of blank-separated items:
//   -ab:c::     short options: `a` alone, `b` with a value (attached or the
//               next word), `c` with an optional attached value
//   --name      a long option without a value; `--name=` needs one (after
//               `=` or as the next word); `--name?` takes one after `=` only
//   !--name     a long option the program has that is not read-only; it is
//               listed so an abbreviation cannot be read as a harmless one
//   version     only a lone `--version` (shells, interpreters, editors)
//   exact       long options are never abbreviated (Go-style parsers)
//   stop        options end at the first operand
//   oldstyle    a first argument without a dash is a cluster (`tar tzf`)
//   ops=N       at most N operands
//   sub / sub!  the first operand is a verb with a rule of its own, named
//               "program verb"; with sub! the verb is required
//   verbs=a,b   the first operand must be one of these (same rule after it)
//   anycase     verbs are matched without regard to ASCII case
//   need=a,b    one of these options (short letter or long name) is required
//   need-ops=   required only when there are operands
//   ops-with=   operands are allowed only with one of these options
//   +ops        every operand begins with '+'; no+ none does
//   litops      every operand is a word the line spells out
//   noeq        so is every operand, and none holds '=' (an assignment)
//   no@         no operand begins with '@' (a file of more options)
//   files       no option writes or runs: a word that begins with a glob
//               (names of the host's files) is an operand, whatever the
//               names look like
//   form=NAME   the arguments are judged by a reader of their own
//               (guard_forms.hpp), after the options above where it reads
//               options at all
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pelorix::ai {

enum class OptionArg : std::int8_t { Unknown = -1, None, Required, Optional };

struct LongOption {
  std::string_view name;
  OptionArg arg = OptionArg::None;
  bool allowed = true;
};

enum class ProgramForm : std::uint8_t {
  Options, VersionOnly, Sed, Find, Ip, Env, Service, Xxd, Test, Printf, Awk, Curl, Wget, Compressor, Tar, Openssl,
  Mysql, Watch, Xargs, Command, Echo,
};
enum class VerbKind : std::uint8_t { None, Optional, Required, Listed };

struct ProgramRule {
  std::string_view name;
  ProgramForm form = ProgramForm::Options;
  VerbKind verb = VerbKind::None;
  bool abbreviations = true;
  bool stop_at_operand = false;
  bool old_style = false;
  bool plus_operands = false;
  bool no_plus_operands = false;
  bool verbs_any_case = false;
  bool literal_operands = false;
  bool no_equals_operands = false;
  bool no_at_operands = false;
  bool file_operands = false;
  int max_operands = -1;
  // An item of the spec was not understood: the rule takes nothing at all.
  bool malformed = false;
  std::array<OptionArg, 128> shorts;
  std::vector<LongOption> longs;
  std::vector<std::string_view> verbs;
  std::vector<std::string_view> need;
  std::vector<std::string_view> need_with_operands;
  std::vector<std::string_view> operands_with;

  ProgramRule() { shorts.fill(OptionArg::Unknown); }
};

// The rule named `name` ("ls", "git log"), or null when there is none.
const ProgramRule* guard_program_rule(std::string_view name);

// Every rule, for tests that walk the table.
std::vector<const ProgramRule*> guard_program_rules();

}  // namespace pelorix::ai

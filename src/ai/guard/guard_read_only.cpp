#include "ai/guard/guard_read_only.hpp"

#include <string>
#include <vector>

#include "ai/guard/guard_arguments.hpp"
#include "ai/guard/guard_forms.hpp"
#include "ai/guard/guard_programs.hpp"

namespace pelorix::ai {
namespace {

// `env env env …` is judged once per program; no real line nests deeper.
constexpr int kMaxWrapping = 8;

// The only variables a read-only line may set for a program: any other may
// load code or change what a program does (PAGER, LD_PRELOAD, TAR_OPTIONS,
// CURL_HOME, GIT_*, …). A locale or terminal name is a name, not a path.
bool harmless_assignment(std::string_view name, const Arg& value) {
  if (!value.exact()) return false;
  const bool names_a_file = value.text.find('/') != std::string::npos;
  if (name == "TZ" || name == "COLUMNS" || name == "LINES") return true;
  if (name == "LANG" || name == "TERM") return !names_a_file;
  if (name.size() > 3 && name.starts_with("LC_")) {
    for (char c : name.substr(3))
      if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
    return !names_a_file;
  }
  return false;
}

// The program a word names: a bare name, or a name in a system directory.
// Any other path is some other file, whatever it is called.
std::string program_name(const Arg& word) {
  if (!word.exact()) return {};
  std::string_view w = word.text;
  for (std::string_view dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (w.starts_with(dir)) {
      w.remove_prefix(dir.size());
      break;
    }
  if (w.empty() || w == "." || w == ".." || w.find('/') != std::string_view::npos) return {};
  return std::string(w);
}

// What earlier commands of the line did that later ones depend on.
struct LineState {
  // After cd, pushd or popd, a repository or project is found in a
  // directory the line chose, with configuration that may run commands.
  bool changed_directory = false;
  // The command's standard input is /dev/null.
  bool input_closed = false;
};

bool run_read_only(const std::string& program, Args args, LineState& state, int depth);
bool line_read_only(std::span<const ShellCommand> line, LineState& state, int depth);

// watch: its command, joined with blanks, is a line for `sh -c`; with -x
// the words are the command.
bool watch_read_only(const Parsed& p, LineState& state, int depth) {
  Args rest = p.rest;
  if (rest.empty() || depth >= kMaxWrapping) return rest.empty();
  if (p.has_any({"x", "exec"})) {
    std::string program = program_name(rest[0]);
    return !program.empty() && run_read_only(program, rest.subspan(1), state, depth + 1);
  }
  std::string text;
  for (const auto& a : rest) {
    if (!a.exact()) return false;
    if (!text.empty()) text += ' ';
    text += a.text;
  }
  auto inner = guard_read_shell(text);
  LineState inner_state = state;
  inner_state.input_closed = false;
  return inner && line_read_only(*inner, inner_state, depth + 1);
}

// xargs: the command it runs (echo when none) with words from its input,
// which may be anything, after its own.
bool xargs_read_only(const Parsed& p, LineState& state, int depth) {
  Args rest = p.rest;
  if (rest.empty()) return true;
  std::string program = program_name(rest[0]);
  if (program.empty() || depth >= kMaxWrapping) return false;
  std::vector<Arg> args(rest.begin() + 1, rest.end());
  args.push_back({Arg::Shape::Any, {}});
  LineState inner = state;
  inner.input_closed = true;
  return run_read_only(program, args, inner, depth + 1);
}

// env: its own options, harmless assignments, then the program it runs,
// judged as if it stood alone.
bool env_read_only(const Parsed& p, LineState& state, int depth) {
  Args rest = p.rest;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i].exact() && rest[i].text.find('=') != std::string::npos; ++i) {
    std::string_view w = rest[i].text;
    auto eq = w.find('=');
    Arg value{Arg::Shape::Exact, std::string(w.substr(eq + 1))};
    if (!harmless_assignment(w.substr(0, eq), value)) return false;
  }
  if (i == rest.size()) return true;  // prints the environment
  std::string program = program_name(rest[i]);
  return !program.empty() && depth < kMaxWrapping && run_read_only(program, rest.subspan(i + 1), state, depth + 1);
}

bool judge(const std::string& program, const ProgramRule& rule, Args args, LineState& state, int depth) {
  switch (rule.form) {
    case ProgramForm::Echo:
      // Its options are -n, -e and -E; every other word, whatever it
      // holds, is printed.
      return true;
    case ProgramForm::Openssl:
      return guard_openssl_read_only(args, state.input_closed);
    case ProgramForm::VersionOnly:
      return args.size() == 1 && args[0].exact() && args[0].text == "--version";
    case ProgramForm::Find:
      return guard_find_read_only(args);
    case ProgramForm::Ip:
      return guard_ip_read_only(args);
    case ProgramForm::Xxd:
      return guard_xxd_read_only(args, rule.max_operands);
    case ProgramForm::Printf:
      return guard_printf_read_only(args);
    case ProgramForm::Test:
      if (program == "[") {
        if (args.empty() || !args.back().exact() || args.back().text != "]") return false;
        args = args.first(args.size() - 1);
      }
      return guard_test_read_only(args);
    case ProgramForm::Options:
    case ProgramForm::Sed:
    case ProgramForm::Env:
    case ProgramForm::Service:
    case ProgramForm::Awk:
    case ProgramForm::Curl:
    case ProgramForm::Wget:
    case ProgramForm::Compressor:
    case ProgramForm::Tar:
    case ProgramForm::Mysql:
    case ProgramForm::Watch:
    case ProgramForm::Xargs:
    case ProgramForm::Command:
      break;
  }
  std::vector<Arg> old_style;
  if (rule.old_style && !args.empty() && args[0].exact() && !args[0].text.starts_with('-')) {
    old_style.assign(args.begin(), args.end());
    old_style[0].text = "-" + old_style[0].text;
    args = old_style;
  }
  Parsed p;
  if (!guard_parse_options(rule, args, p)) return false;
  switch (p.rule->form) {
    case ProgramForm::Sed:
      return guard_sed_read_only(p);
    case ProgramForm::Awk:
      return guard_awk_read_only(p);
    case ProgramForm::Curl:
      return guard_curl_read_only(p);
    case ProgramForm::Wget:
      return guard_wget_read_only(p);
    case ProgramForm::Compressor:
      return guard_compressor_read_only(program, p);
    case ProgramForm::Tar:
      return guard_tar_read_only(p);
    case ProgramForm::Env:
      return env_read_only(p, state, depth);
    case ProgramForm::Service:
      return guard_service_read_only(p);
    case ProgramForm::Mysql:
      return guard_mysql_read_only(p);
    case ProgramForm::Watch:
      return watch_read_only(p, state, depth);
    case ProgramForm::Xargs:
      return xargs_read_only(p, state, depth);
    case ProgramForm::Command:
      return p.has_any({"v", "V"});
    case ProgramForm::Options:
    case ProgramForm::VersionOnly:
    case ProgramForm::Find:
    case ProgramForm::Ip:
    case ProgramForm::Xxd:
    case ProgramForm::Test:
    case ProgramForm::Printf:
    case ProgramForm::Openssl:
    case ProgramForm::Echo:
      return true;
  }
  return true;
}

bool run_read_only(const std::string& program, Args args, LineState& state, int depth) {
  const ProgramRule* rule = guard_program_rule(program);
  if (!rule) return false;
  if (state.changed_directory && (program == "git" || program == "docker" || program == "kubectl")) return false;
  if (program == "cd" || program == "pushd" || program == "popd") state.changed_directory = true;
  return judge(program, *rule, args, state, depth);
}

bool line_read_only(std::span<const ShellCommand> line, LineState& state, int depth) {
  for (const auto& cmd : line) {
    for (const auto& a : cmd.assignments)
      if (!harmless_assignment(a.name, guard_arg(a.value))) return false;
    if (cmd.words.empty()) return false;
    std::vector<Arg> words = guard_args(cmd.words);
    std::string program = program_name(words.front());
    state.input_closed = false;
    for (const auto& in : cmd.inputs) state.input_closed = in.literal() && in.text() == "/dev/null";
    if (program.empty() || !run_read_only(program, Args(words).subspan(1), state, depth)) return false;
  }
  return true;
}

}  // namespace

bool guard_read_only(std::span<const ShellCommand> line, const GuardContext& where) {
  LineState state;
  state.changed_directory = where.changed_directory;
  return line_read_only(line, state, 0);
}

}  // namespace pelorix::ai

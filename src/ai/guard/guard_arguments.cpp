/*
 * Decides whether a program's arguments stay within what its ProgramRule lets through. guard_args
 * turns shell words into Args, which record how much of each word is known, and
 * guard_parse_options walks them like getopt_long, filling a Parsed with options, values and
 * operands. A word whose expansion could change how the line is read leads to refusal rather than
 * a guess. Parsed holds views and pointers into the Args, so these must outlive it.
 */
#include "ai/guard/guard_arguments.hpp"

#include <array>

#include "base/ascii.hpp"

namespace pelorix::ai {
namespace {

// One-letter names of short options, for the "seen" list.
std::string_view letter(unsigned char c) {
  // Static storage lets the returned views outlive the call. Callers must pass a value below 128.
  static const std::array<char, 128> all = [] {
    std::array<char, 128> a{};
    for (int k = 0; k < 128; ++k) a[k] = static_cast<char>(k);
    return a;
  }();
  return std::string_view(all.data() + c, 1);
}

bool contains(const std::vector<std::string_view>& list, std::string_view v) {
  for (auto item : list)
    if (item == v) return true;
  return false;
}

// A long option as getopt_long finds it: the exact name, else the one
// option the text is a prefix of; an ambiguous prefix finds none.
const LongOption* find_long(const ProgramRule& r, std::string_view name) {
  for (const auto& o : r.longs)
    if (o.name == name) return &o;
  if (!r.abbreviations || name.empty()) return nullptr;
  const LongOption* found = nullptr;
  for (const auto& o : r.longs) {
    if (!o.name.starts_with(name)) continue;
    // With options `all` and `almost`, the text `al` fits both and finds none, while `all` was
    // already found by the exact pass.
    if (found) return nullptr;
    found = &o;
  }
  return found;
}

// A value taken from the next word: a word that may split into several
// would shift every argument after it.
bool next_value(Args args, std::size_t& i, OptionValue& value) {
  // With no word left, the value stays as the caller set it and the option is still accepted.
  if (i + 1 >= args.size()) return true;
  // Advancing the caller's index consumes the word, so it is not read again as an option or
  // operand.
  const Arg& next = args[++i];
  if (!next.single()) return false;
  value = {next.text, next.exact()};
  return true;
}

// The first operand of a rule with verbs. False when the line is not
// read-only; `done` when a verb's own rule has read the rest.
bool take_verb(const ProgramRule& r, Args args, std::size_t i, Parsed& out, bool& done) {
  if (!args[i].exact()) return false;
  const std::string verb = r.verbs_any_case ? ascii_lower(args[i].text) : args[i].text;
  if (r.verb == VerbKind::Listed) {
    if (!contains(r.verbs, verb)) return false;
    // Records only that a verb was met, under the fixed name "verb", so a rule can ask for its
    // presence.
    out.seen.push_back("verb");
    return true;
  }
  // A verb with its own rule is looked up as program name, space, verb, which allows nesting: that
  // rule's name can start a further lookup.
  const ProgramRule* sub = guard_program_rule(std::string(r.name) + " " + verb);
  if (!sub) return false;
  done = true;
  return guard_parse_options(*sub, args.subspan(i + 1), out);
}

}  // namespace

// Reduces a word to a shape: `"$x"` gives One, `$x` gives Any, `a*` gives Fields and `*.log` gives
// Files. An unquoted variable outweighs a glob wherever it stands, because it may split into any
// words at all.
Arg guard_arg(const ShellWord& w) {
  Arg a;
  a.text = w.text();
  if (w.literal()) return a;
  a.shape = Arg::Shape::One;
  for (const auto& p : w.parts) {
    if (p.kind == ShellPart::Kind::Variable && !p.quoted) a.shape = Arg::Shape::Any;
    if (p.kind == ShellPart::Kind::Glob && a.shape == Arg::Shape::One)
      a.shape = &p == &w.parts.front() ? Arg::Shape::Files : Arg::Shape::Fields;
  }
  return a;
}

std::vector<Arg> guard_args(std::span<const ShellWord> words) {
  std::vector<Arg> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(guard_arg(w));
  return out;
}

bool Parsed::has(std::string_view option) const { return contains(seen, option); }

bool Parsed::has_any(const std::vector<std::string_view>& options) const {
  for (auto o : options)
    if (has(o)) return true;
  return false;
}

// On false, `out` may be partly filled and should not be used. On success for a verb with its own
// rule, `out.rule` is that inner rule, while options read before the verb remain in `seen`.
bool guard_parse_options(const ProgramRule& r, Args args, Parsed& out) {
  out.rule = &r;
  bool options_done = false;
  bool verb_taken = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    // The names of the host's files: for a program none of whose options
    // writes or runs, no more than operands.
    const bool files = a.shape == Arg::Shape::Files && r.file_operands;
    const bool option = !options_done && !files && a.may_be_option();
    // An expansion that might yield an option cannot be checked against the rule. After `--` the
    // same word is an operand and passes this point.
    if (option && !a.exact()) return false;
    std::string_view w = a.text;
    if (!options_done && a.exact() && w == "--") {
      options_done = true;
      continue;
    }
    if (option && w.size() > 1 && w[1] == '-') {
      std::string_view name = w.substr(2);
      auto eq = name.find('=');
      const bool has_value = eq != std::string_view::npos;
      if (has_value) name = name.substr(0, eq);
      const LongOption* o = find_long(r, name);
      if (!o || !o->allowed) return false;
      if (o->arg == OptionArg::None && has_value) return false;
      // For `--lines=5` the name is `lines`, eq is 5, and the value starts at offset 8.
      OptionValue value{has_value ? w.substr(2 + eq + 1) : std::string_view(), true};
      if (o->arg == OptionArg::Required && !has_value && !next_value(args, i, value)) return false;
      // Stores the rule's full name, not the abbreviation typed, so later lookups need only one
      // spelling.
      out.seen.push_back(o->name);
      out.values.emplace_back(o->name, value);
      continue;
    }
    if (option) {
      // Walks a cluster such as `-xn5`: if x takes no value it is recorded and the loop goes on,
      // and if n takes one, the rest, `5`, is its value and ends the cluster.
      for (std::size_t j = 1; j < w.size(); ++j) {
        auto c = static_cast<unsigned char>(w[j]);
        // The range check comes first because c indexes both the rule's table and the table of
        // letters.
        if (c >= 128 || r.shorts[c] == OptionArg::Unknown) return false;
        out.seen.push_back(letter(c));
        if (r.shorts[c] == OptionArg::None) continue;
        OptionValue value{w.substr(j + 1), true};
        if (value.text.empty() && r.shorts[c] == OptionArg::Required && !next_value(args, i, value)) return false;
        out.values.emplace_back(letter(c), value);
        break;
      }
      continue;
    }
    if (r.verb != VerbKind::None && !verb_taken) {
      bool done = false;
      if (!take_verb(r, args, i, out, done)) return false;
      // The inner rule has read the remaining words and made its own final checks, so those below
      // are skipped for the outer rule.
      if (done) return true;
      verb_taken = true;
      continue;
    }
    if (r.stop_at_operand) {
      out.rest = args.subspan(i);
      break;
    }
    out.operands.push_back(&a);
  }
  if (r.verb == VerbKind::Required && !verb_taken) return false;
  const auto& ops = out.operands;
  bool unbounded = false;
  for (const Arg* op : ops) unbounded = unbounded || !op->single();
  // A word that may expand to several makes the count unknown, so it fails any limit. A negative
  // max_operands means no limit.
  if (r.max_operands >= 0 && (unbounded || ops.size() > static_cast<std::size_t>(r.max_operands))) return false;
  if (!r.need.empty() && !out.has_any(r.need)) return false;
  if (!ops.empty() && !r.need_with_operands.empty() && !out.has_any(r.need_with_operands)) return false;
  if (!ops.empty() && !r.operands_with.empty() && !out.has_any(r.operands_with)) return false;
  for (const Arg* op : ops) {
    if (r.plus_operands && !(op->exact() && op->text.starts_with('+'))) return false;
    if (r.no_plus_operands && op->may_begin_with('+')) return false;
    if (r.literal_operands && !op->exact()) return false;
    if (r.no_equals_operands && (!op->exact() || op->text.find('=') != std::string::npos)) return false;
    if (r.no_at_operands && op->may_begin_with('@')) return false;
  }
  return true;
}

}  // namespace pelorix::ai

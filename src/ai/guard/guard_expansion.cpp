// The walk over the one reading that finds what bash will run. The line's
// own variables are followed in order: a name holds every value the line
// may have given it by then (values are never forgotten, so branches and
// loops need no second guess), and the value it came in with while the
// line has not yet set it on every path. The working directory is followed
// the same way through `cd`; a `cd` that may fail leaves the old one
// possible too.
#include "ai/guard/guard_expansion.hpp"

#include <algorithm>

#include "ai/guard/guard_shell_grammar.hpp"
#include "ai/guard/guard_shell_parser.hpp"
#include "ai/guard/guard_walker.hpp"
#include "ai/guard/guard_wrappers.hpp"

namespace pelorix::ai {
namespace walk {

// The place takes part, so two Input pieces that came from different directories stay distinct
// even though neither has text.
bool same_piece(const FieldPiece& a, const FieldPiece& b) {
  return a.kind == b.kind && a.text == b.text && a.place == b.place;
}
bool same_pieces(const Pieces& a, const Pieces& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_piece);
}
bool same_field(const Field& a, const Field& b) {
  return a.expanded == b.expanded && a.may_split == b.may_split && same_pieces(a.pieces, b.pieces);
}

// Keeps a piece list in one normal form, with no empty text and no two texts side by side: adding
// `a` and then `b` gives the single piece `ab`. Comparison piece by piece depends on this, and so
// does code that reads a whole `NAME=` head from the first piece.
void add_piece(Pieces& out, FieldPiece p) {
  if (p.kind == FieldPiece::Kind::Text && p.text.empty()) return;
  if (!out.empty() && p.kind == FieldPiece::Kind::Text && out.back().kind == FieldPiece::Kind::Text) {
    out.back().text += p.text;
    return;
  }
  out.push_back(std::move(p));
}

FieldPiece text_piece(std::string t) { return {FieldPiece::Kind::Text, std::move(t), {}}; }
FieldPiece unknown_piece() { return {FieldPiece::Kind::Unknown, {}, {}}; }

// Keeps the places free of duplicates and bounded. Past kMaxPlaces the set collapses to the one
// unknown place, which gives up precision but drops no possibility.
void add_place(std::vector<GuardPlace>& places, const GuardPlace& p) {
  if (std::find(places.begin(), places.end(), p) != places.end()) return;
  places.push_back(p);
  if (places.size() > kMaxPlaces) places = {GuardPlace::unknown()};
}

// Joins two paths the shell may have taken, with the result in `into`: a name holds the values of
// both, the places are united, and the flags stay set once either path set them. Values that
// differ only in `code` are kept apart.
void merge(State& into, const State& from) {
  for (const auto& [name, var] : from.vars) {
    auto [it, fresh] = into.vars.try_emplace(name, var);
    if (fresh) {
      // `outer` means the name may still hold what it came in with. A name found on one path only
      // was left alone on the other, so it is set here for names new to `into` and below for names
      // that `from` lacks.
      it->second.outer = true;  // unset on the other path
      continue;
    }
    it->second.outer = it->second.outer || var.outer;
    for (const auto& v : var.values) {
      bool known = false;
      for (const auto& w : it->second.values) known = known || (same_pieces(v.pieces, w.pieces) && v.code == w.code);
      if (!known && it->second.values.size() < kMaxValues) it->second.values.push_back(v);
    }
  }
  for (auto& [name, var] : into.vars)
    if (!from.vars.contains(name)) var.outer = true;
  for (const auto& p : from.cwd) add_place(into.cwd, p);
  into.sourced = into.sourced || from.sourced;
  into.ifs_set = into.ifs_set || from.ifs_set;
}

std::vector<std::string> arithmetic_names(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    // A letter right after a name character starts no name, so `n+0x1f` yields only `n`: the `x`
    // follows a digit, and so does the `f`.
    if (shell_name_start(text[i]) && (i == 0 || !shell_name_char(text[i - 1]))) {
      std::size_t start = i;
      while (i < text.size() && shell_name_char(text[i])) ++i;
      out.emplace_back(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return out;
}

// --- functions and fork bombs

// The commands a body runs by name, and whether it forks.
void calls_in(const SyntaxList& l, std::set<std::string>& calls, bool& spawns, int depth) {
  if (depth > kMaxShellDepth) return;
  for (const auto& item : l.items) {
    if (item.background || item.pipeline.commands.size() > 1) spawns = true;
    for (const auto& c : item.pipeline.commands) {
      // Only a command word made of one literal text counts as a call; a name that comes from an
      // expansion is not followed here.
      if (c.kind == SyntaxCommand::Kind::Simple && !c.words.empty() && c.words[0].parts.size() == 1 &&
          c.words[0].parts[0].kind == SyntaxPart::Kind::Text)
        calls.insert(c.words[0].parts[0].text);
      if (c.kind == SyntaxCommand::Kind::Coproc) spawns = true;
      // Bodies of groups, loops and inner functions count towards the enclosing function, so a
      // fork or a call nested in them is credited to it.
      for (const auto& b : c.bodies) calls_in(b, calls, spawns, depth + 1);
    }
  }
}

void Walker::collect_functions(const SyntaxList& l) {
  for (const auto& item : l.items)
    for (const auto& c : item.pipeline.commands) {
      if (c.kind == SyntaxCommand::Kind::Function) {
        // A line that defines too many functions is reported as a fork bomb instead of being
        // searched in part.
        if (functions_.size() >= kMaxFunctions) {
          out_.fork_bomb = true;
          return;
        }
        // A second definition of the same name adds to the first entry, so the search covers the
        // calls of both bodies.
        Function& f = functions_[c.name];
        for (const auto& b : c.bodies) calls_in(b, f.calls, f.spawns, 0);
      }
      for (const auto& b : c.bodies) collect_functions(b);
    }
  // A function that forks and reaches itself again through the calls.
  for (const auto& [name, f] : functions_) {
    if (!f.spawns) continue;
    std::set<std::string> seen;
    std::vector<std::string> todo(f.calls.begin(), f.calls.end());
    while (!todo.empty()) {
      std::string n = std::move(todo.back());
      todo.pop_back();
      if (n == name) {
        out_.fork_bomb = true;
        return;
      }
      auto it = functions_.find(n);
      // Names that are not functions of the line lead nowhere, and `seen` ends the search when
      // functions call each other in a circle that misses `name`.
      if (it == functions_.end() || !seen.insert(n).second) continue;
      todo.insert(todo.end(), it->second.calls.begin(), it->second.calls.end());
    }
  }
}

// --- lists

void Walker::list(const SyntaxList& l, State& s, const Flow& flow, int depth) {
  if (depth > kMaxShellDepth) {
    out_.unreadable_shell_text = true;
    return;
  }
  // Holds the state as it was before the latest command, for the joins that must allow for that
  // command having failed.
  State before = s;
  for (const auto& item : l.items) {
    if (spent()) return;
    switch (item.join) {
      case SyntaxJoin::First:
      // The command runs only if the one before succeeded, so nothing of the earlier state comes
      // back: after `cd a && x`, x runs in `a` alone, while after `cd a; x` it may run in either
      // place.
      case SyntaxJoin::And:
        break;
      case SyntaxJoin::Or:
        // Runs when the one before failed, part-way perhaps.
        merge(s, before);
        break;
      case SyntaxJoin::Semicolon:
      case SyntaxJoin::Newline:
      case SyntaxJoin::Ampersand: {
        // Whether the one before did change directory or not.
        for (const auto& p : before.cwd) add_place(s.cwd, p);
        break;
      }
    }
    // Taken after the join has been applied, so the next join goes back to just before this item
    // and not to the start of the list.
    before = s;
    if (item.background) {
      // A background command runs in a subshell, so its `cd` and assignments end with the copy. It
      // is also not taken as a reader of the pipe that feeds the list.
      State copy = s;
      Flow bg = flow;
      bg.input = RunInput::Inherited;
      bg.producers.clear();
      pipeline(item.pipeline, copy, bg, depth);
    } else {
      pipeline(item.pipeline, s, flow, depth);
    }
  }
}

void Walker::pipeline(const SyntaxPipeline& p, State& s, const Flow& flow, int depth) {
  // A command on its own runs in the current shell, so it gets `s` itself and its changes last.
  if (p.commands.size() == 1) {
    command(p.commands[0], s, flow, depth);
    return;
  }
  const int id = pipelines_++;
  // Indices into out_.runs of the commands that write to the pipe the next stage reads; run()
  // fills them in through the sink.
  std::vector<std::size_t> previous;
  for (std::size_t i = 0; i < p.commands.size(); ++i) {
    std::vector<std::size_t> mine;
    Flow f;
    f.pipeline = id;
    f.stage = static_cast<int>(i);
    if (i == 0) {
      f.input = flow.input;
      f.producers = flow.producers;
      f.input_text = flow.input_text;
    } else {
      f.input = RunInput::Pipe;
      f.producers = previous;
    }
    const bool last = i + 1 == p.commands.size();
    // The last stage writes to where the whole pipeline writes. In `{ a | b; } | c` the producers
    // of `c` therefore include `b` but not `a`.
    f.sink = last ? flow.sink : &mine;
    f.terminal = last && flow.terminal;
    // Every command of a pipeline runs in a subshell of its own.
    State copy = s;
    command(p.commands[i], copy, f, depth);
    previous = std::move(mine);
  }
}

void Walker::command(const SyntaxCommand& c, State& s, const Flow& flow, int depth) {
  using K = SyntaxCommand::Kind;
  switch (c.kind) {
    case K::Simple:
      simple(c, s, flow, depth);
      return;
    case K::Group:
      compound_redirects(c, s, flow, depth);
      // A group runs in the current shell, unlike the subshell below, so changes made inside the
      // braces remain.
      for (const auto& b : c.bodies) list(b, s, flow, depth + 1);
      return;
    case K::Subshell:
    case K::Coproc: {
      compound_redirects(c, s, flow, depth);
      State copy = s;
      for (const auto& b : c.bodies) list(b, copy, flow, depth + 1);
      return;
    }
    case K::If: {
      compound_redirects(c, s, flow, depth);
      // condition, then-part, [condition, then-part]…, [else-part]
      State cond = s;
      State end;
      bool have_end = false;
      std::size_t i = 0;
      // With bodies {c1, t1, c2, t2, e} the loop takes the pairs at 0 and 2 and stops at i = 4,
      // where the fifth body is the else-part. `cond` runs through the conditions in turn, since a
      // later one is reached only after the earlier ones were tried.
      for (; i + 1 < c.bodies.size(); i += 2) {
        list(c.bodies[i], cond, flow, depth + 1);
        State then = cond;
        list(c.bodies[i + 1], then, flow, depth + 1);
        // The first branch is moved and not merged: merging into the empty `end` would mark each
        // name as possibly unset.
        if (have_end) merge(end, then);
        else end = std::move(then);
        have_end = true;
      }
      if (i < c.bodies.size()) list(c.bodies[i], cond, flow, depth + 1);
      // Without an else-part, `cond` is the path on which no branch ran, so it has to be one of
      // the outcomes.
      if (have_end) merge(cond, end);
      s = std::move(cond);
      return;
    }
    case K::For:
    case K::Select: {
      compound_redirects(c, s, flow, depth);
      Value v;
      std::vector<Value> items;
      // Without `in`, the words are the positional parameters, which the line does not know.
      if (!c.words_given) {
        items.push_back({{unknown_piece()}, true});
      } else {
        for (const auto& w : c.words) nested(w, s, depth);
        // The names are gathered over the whole word list before choosing, so one choice of values
        // holds for all its words together.
        std::set<std::string, std::less<>> multi;
        for (const auto& w : c.words) names_in(w, s, multi);
        std::vector<Choice> all;
        if (!choices(multi, s, all)) return;
        for (const auto& ch : all)
          for (const auto& w : c.words)
            for (auto& f : fields_of(w, ch, s)) {
              Value item{std::move(f.pieces), false};
              item.code = f.unknown();
              items.push_back(std::move(item));
              if (items.size() > kMaxValues) {
                out_.too_many_values = true;
                return;
              }
            }
      }
      // The items are assigned before the loop is walked, so the body is judged once against the
      // set of values instead of once for each item.
      for (auto& item : items) assign(s, c.name, std::move(item));
      loop(c, s, flow, depth);
      return;
    }
    case K::ArithFor:
      for (const auto& w : c.words) {
        nested(w, s, depth);
        for (const auto& p : w.parts) arithmetic(p.source.empty() ? p.text : p.source, s);
      }
      compound_redirects(c, s, flow, depth);
      loop(c, s, flow, depth);
      return;
    case K::While:
    case K::Until:
      compound_redirects(c, s, flow, depth);
      loop(c, s, flow, depth);
      return;
    case K::Case: {
      compound_redirects(c, s, flow, depth);
      for (const auto& w : c.words) nested(w, s, depth);
      for (const auto& pats : c.patterns)
        for (const auto& w : pats) nested(w, s, depth);
      // Starts as the state with no branch taken, since it may be that no pattern matches. Each
      // branch then starts from `s`, not from the branch before it.
      State end = s;
      for (const auto& b : c.bodies) {
        State branch = s;
        list(b, branch, flow, depth + 1);
        merge(end, branch);
      }
      s = std::move(end);
      return;
    }
    case K::Function: {
      // The body runs whenever the function is called, from any directory.
      State body = s;
      add_place(body.cwd, GuardPlace::unknown());
      Flow f = flow;
      for (const auto& b : c.bodies) list(b, body, f, depth + 1);
      // The call may come at any later point or not at all, so what the body does is added as a
      // possibility right at the definition.
      merge(s, body);
      return;
    }
    case K::Conditional:
    case K::Arithmetic: {
      // `(( ))` is arithmetic throughout. `[[ ]]` becomes so with an operator such as `-eq`, whose
      // operands bash evaluates, and then the words are read for arithmetic too.
      bool numeric = c.kind == K::Arithmetic;
      for (const auto& w : c.words) {
        nested(w, s, depth);
        if (w.parts.size() == 1 && w.parts[0].kind == SyntaxPart::Kind::Text) {
          constexpr std::string_view kNumeric[] = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
          if (guard_one_of(kNumeric, w.parts[0].text)) numeric = true;
        }
      }
      if (numeric)
        for (const auto& w : c.words)
          for (const auto& p : w.parts) arithmetic(p.source.empty() ? p.text : p.source, s);
      // [[ -v NAME[…] ]] evaluates the subscript.
      for (std::size_t i = 0; i + 1 < c.words.size(); ++i)
        if (c.words[i].parts.size() == 1 && c.words[i].parts[0].text == "-v") {
          for (const auto& f : fields_of(c.words[i + 1], {}, s)) subscript(f, s, depth);
        }
      compound_redirects(c, s, flow, depth);
      return;
    }
  }
}

// A loop's body may run any number of times: walked twice, the second
// time with what the first may have left.
void Walker::loop(const SyntaxCommand& c, State& s, const Flow& flow, int depth) {
  for (int pass = 0; pass < 2; ++pass) {
    // In `while c; do rm $x; x=/; done` the first pass sees the old `x` and the second sees `/` as
    // well. Merging the round into `s`, instead of replacing it, keeps the case where the body did
    // not run.
    State round = s;
    for (const auto& b : c.bodies) list(b, round, flow, depth + 1);
    merge(s, round);
  }
}

void Walker::compound_redirects(const SyntaxCommand& c, State& s, const Flow& flow, int depth) {
  if (c.redirects.empty()) return;
  std::vector<RunRedirect> redirects;
  for (const auto& r : c.redirects) {
    nested(r.target, s, depth);
    RunRedirect rr{r.op, r.fd, {}};
    std::vector<Field> f = fields_of(r.target, {}, s);
    rr.target = f.empty() ? Field{} : f.front();
    redirects.push_back(std::move(rr));
  }
  // Recorded as a run with an empty argv, so the targets appear among the runs like those of a
  // simple command. run() stops after recording it, as there is no program to look into.
  run({}, std::move(redirects), s, flow, {}, depth);
}

// --- commands

void Walker::simple(const SyntaxCommand& c, State& s, const Flow& flow, int depth) {
  for (const auto& a : c.assignments) {
    nested(a.value, s, depth);
    for (const auto& e : a.elements) nested(e, s, depth);
    for (const auto& w : a.subscript) {
      nested(w, s, depth);
      for (const auto& p : w.parts) arithmetic(p.source.empty() ? p.text : p.source, s);
    }
  }
  // Substitutions are walked once here, ahead of the loop over choices, which would otherwise
  // record their commands again for each combination of values.
  for (const auto& w : c.words) nested(w, s, depth);
  for (const auto& r : c.redirects) nested(r.target, s, depth);

  // Names with several possible values are collected from assignments, words and redirections
  // together, so that one choice gives a name the same value everywhere in the command.
  std::set<std::string, std::less<>> multi;
  for (const auto& a : c.assignments) {
    names_in(a.value, s, multi);
    for (const auto& e : a.elements) names_in(e, s, multi);
  }
  for (const auto& w : c.words) names_in(w, s, multi);
  for (const auto& r : c.redirects) names_in(r.target, s, multi);
  std::vector<Choice> all;
  if (!choices(multi, s, all)) return;

  State result;
  bool first = true;
  std::vector<std::vector<Field>> seen;
  for (const auto& choice : all) {
    if (spent()) return;
    // Words and redirections are expanded before the assignments in front
    // of the command take effect.
    std::vector<Field> argv;
    for (const auto& w : c.words)
      for (auto& f : fields_of(w, choice, s)) argv.push_back(std::move(f));
    std::vector<RunRedirect> redirects;
    for (const auto& r : c.redirects) {
      RunRedirect rr{r.op, r.fd, {}};
      if (r.op == SyntaxRedirect::Op::HereDoc) {
        // The body of a here-document is not split into words, so its value becomes one field.
        rr.target = Field{value_of(r.target, choice, s).pieces, false, false};
      } else {
        std::vector<Field> f = fields_of(r.target, choice, s);
        // A target that does not expand to exactly one word cannot be pinned to a path and becomes
        // unknown.
        rr.target = f.size() == 1 ? f.front() : Field{{unknown_piece()}, true, true};
      }
      redirects.push_back(std::move(rr));
    }
    // Each choice starts from the state before the command, so the values of one combination do
    // not leak into the next.
    State mine = s;
    for (const auto& a : c.assignments) {
      Value v;
      if (a.array) {
        // The elements are joined into one value with a space after each: `a=(x y)` is held as the
        // single text `x y `.
        for (const auto& e : a.elements) {
          Value ev = value_of(e, choice, s);
          for (const auto& p : ev.pieces) add_piece(v.pieces, p);
          add_piece(v.pieces, text_piece(" "));
          v.code = v.code || ev.code;
        }
      } else {
        v = value_of(a.value, choice, s);
      }
      if (!a.subscript.empty() || a.append) {
        // Part of a value the line may not know.
        Value joined{{unknown_piece()}, v.code};
        for (const auto& p : v.pieces) add_piece(joined.pieces, p);
        v = std::move(joined);
      }
      // Text bash runs later as commands: the prompt and its command.
      if (a.name == "PROMPT_COMMAND" || a.name == "PS0" || a.name == "PS1" || a.name == "PS2" || a.name == "PS4") {
        Field text{v.pieces, false, false};
        // The prompt text runs at some later time, so its changes are not carried over into this
        // command.
        State copy = s;
        if (!text.known()) out_.unknown_shell_text = true;
        else shell_text(a.name == "PROMPT_COMMAND" ? text.text() : ": " + text.text(), copy, Flow{}, depth + 1);
      }
      // In front of a command the value is that command's only; the shell
      // keeps what it had, which is then one more value the name may hold.
      const bool had_outer = !mine.vars.contains(a.name) || mine.vars[a.name].outer;
      assign(mine, a.name, std::move(v));
      // With no command word the assignment belongs to the shell itself, and what assign() made of
      // `outer` stands.
      if (!c.words.empty()) mine.vars[a.name].outer = had_outer;
    }
    bool repeated = false;
    for (const auto& prev : seen)
      repeated = repeated || std::equal(prev.begin(), prev.end(), argv.begin(), argv.end(), same_field);
    // Choices often give the same words, which need recording once. Redirections are not part of
    // the comparison, so a command that has them is recorded for each choice.
    if (!repeated || !redirects.empty()) {
      seen.push_back(argv);
      // The run is recorded before its effects, so `cd x` itself appears in the directory it
      // started from.
      run(argv, std::move(redirects), mine, flow, {}, depth);
      if (!argv.empty()) effects(argv, mine, depth);
    }
    if (first) result = std::move(mine);
    else merge(result, mine);
    first = false;
  }
  // With no choice to walk, `result` is still empty and must not replace the state.
  if (!first) s = std::move(result);
}

void Walker::shell_text(std::string_view text, State& s, const Flow& flow, int depth) {
  if (depth > kMaxNesting * 4) {
    out_.unreadable_shell_text = true;
    return;
  }
  // What bash reads before a syntax error it runs: the commands read so
  // far count, complete or not.
  ShellParse parse = guard_parse_shell(text);
  if (parse.too_deep) out_.unreadable_shell_text = true;
  // Functions of nested text join those of the line, so a fork bomb split between an outer
  // definition and an `eval` can still be found. They are collected before the list is walked.
  collect_functions(parse.line);
  list(parse.line, s, flow, depth + 1);
}

// The paths or words a program reading its input (xargs) gets.
std::vector<Field> Walker::input_items(const CommandRun& r) const {
  auto from = [](const GuardPlace& place) {
    return Field{{FieldPiece{FieldPiece::Kind::Input, {}, place}}, true, false};
  };
  std::vector<Field> out;
  auto words = [&](std::string_view text) {
    for (auto w : guard_words(text)) {
      Field f{{text_piece(std::string(w))}, true, false};
      // xargs does its own reading of quotes and backslashes, so a word holding one may turn into
      // another path and is taken as unknown.
      if (w.find_first_of("\"'\\") != std::string_view::npos) f = from(GuardPlace::unknown());
      out.push_back(std::move(f));
    }
  };
  if (auto text = guard_input_text(out_, r)) {
    words(*text);
    return out;
  }
  if (r.input == RunInput::Pipe) {
    for (std::size_t p : r.producers) {
      const CommandRun& producer = out_.runs[p];
      const std::string name = guard_run_program(producer);
      if (name == "find") {
        FindCall call = guard_find_call(producer.argv);
        std::vector<Field> starts;
        for (std::size_t i : call.starts) starts.push_back(producer.argv[i]);
        if (starts.empty()) starts.push_back(Field{{text_piece(".")}, false, false});
        // What find prints lies under one of its starting points, so each start, resolved against
        // each possible directory, stands for the paths printed. Without a start, find searches
        // `.`.
        for (const auto& start : starts)
          for (const auto& here : producer.cwd) out.push_back(from(guard_path_place(guard_resolve_path(start, here))));
        continue;
      }
      if (name == "ls") {
        bool any = false;
        for (std::size_t i = 1; i < producer.argv.size(); ++i) {
          const Field& f = producer.argv[i];
          // A word the line does not know counts as an operand. With no operand at all, ls lists
          // the working directory, so the items come from there.
          if (f.known() && f.text().starts_with('-')) continue;
          any = true;
          for (const auto& here : producer.cwd) out.push_back(from(guard_path_place(guard_resolve_path(f, here))));
        }
        if (!any)
          for (const auto& here : producer.cwd) out.push_back(from(here));
        continue;
      }
      // The output of other programs could name any path.
      out.push_back(from(GuardPlace::unknown()));
    }
  }
  if (out.empty()) out.push_back(from(GuardPlace::unknown()));
  if (out.size() > kMaxItems) out.resize(kMaxItems);
  return out;
}

void Walker::run(std::vector<Field> argv, std::vector<RunRedirect> redirects, State& s, const Flow& flow,
                 std::vector<std::string> via, int depth) {
  CommandRun r;
  r.argv = std::move(argv);
  r.via = std::move(via);
  r.redirects = std::move(redirects);
  r.cwd = s.cwd;
  r.pipeline = flow.pipeline;
  r.stage = flow.stage;
  r.last_stage = flow.terminal;
  r.input = flow.input;
  r.producers = flow.producers;
  r.input_text = flow.input_text;
  bool stdout_elsewhere = false;
  for (const auto& rr : r.redirects) {
    using Op = SyntaxRedirect::Op;
    // An fd of -1 means none was written, so the default applies: standard output here, standard
    // input for the input operators below.
    const bool to_stdout = rr.fd == -1 || rr.fd == 1;
    switch (rr.op) {
      case Op::Input:
      case Op::ReadWrite:
      case Op::DupInput:
      case Op::HereDoc:
      case Op::HereString:
        if (rr.fd == -1 || rr.fd == 0) {
          const bool text = rr.op == Op::HereDoc || rr.op == Op::HereString;
          // A redirection takes the place of the pipe: in `a | b < f`, b reads f, so the producers
          // are dropped. Going through them in order lets the last one on standard input win.
          r.input = text ? RunInput::Text : RunInput::File;
          r.producers.clear();
          r.input_text.reset();
          // A here-string ends in a newline that bash adds. If the text is not known, `input`
          // still says Text while `input_text` stays empty, which the ShellInput case below
          // reports.
          if (text && rr.target.known()) r.input_text = rr.target.text() + (rr.op == Op::HereString ? "\n" : "");
        }
        break;
      case Op::Output:
      case Op::Append:
      case Op::Clobber:
      case Op::DupOutput:
        if (to_stdout) stdout_elsewhere = true;
        break;
      case Op::OutputBoth:
      case Op::AppendBoth:
        stdout_elsewhere = true;
        break;
    }
  }
  r.output_redirected = stdout_elsewhere;
  if (stdout_elsewhere) r.last_stage = false;
  // An index and not a pointer goes to the sink, because later runs grow the vector and may move
  // its elements. For the same reason the code below keeps working on `r`, its own copy.
  const std::size_t index = out_.runs.size();
  out_.runs.push_back(r);
  if (flow.sink && !stdout_elsewhere) flow.sink->push_back(index);
  // The run is recorded by now; returning here ends only the search for a command inside it.
  if (r.argv.empty() || !r.argv[0].known() || depth > kMaxNesting * 4 || r.via.size() >= kMaxNesting) return;

  const std::string name = guard_program_name(r.argv[0]);
  Flow inner = flow;
  inner.input = r.input;
  inner.producers = r.producers;
  inner.input_text = r.input_text;
  // The wrapped command inherits the redirected output, so it does not write to the pipe either.
  if (stdout_elsewhere) {
    inner.sink = nullptr;
    inner.terminal = false;
  }
  if (name == "xargs") {
    XargsCall call = guard_xargs_call(r.argv);
    std::vector<Field> cmd(r.argv.begin() + static_cast<std::ptrdiff_t>(call.program), r.argv.end());
    // Without a command, xargs runs echo.
    if (cmd.empty()) cmd.push_back(Field{{text_piece("echo")}, false, false});
    std::vector<Field> items =
        call.from_file ? std::vector<Field>{Field{{FieldPiece{FieldPiece::Kind::Input, {}, GuardPlace::unknown()}}, true, false}}
                       : input_items(r);
    if (call.replace) {
      std::vector<Field> replaced;
      for (const auto& f : cmd) {
        std::string t = f.text();
        if (!f.known() || t.find(*call.replace) == std::string::npos) {
          replaced.push_back(f);
          continue;
        }
        // The whole word stands for what it becomes with an item in it.
        Field g{{}, true, false};
        auto at = t.find(*call.replace);
        add_piece(g.pieces, text_piece(t.substr(0, at)));
        const Field& item = items.front();
        for (const auto& p : item.pieces) add_piece(g.pieces, p);
        add_piece(g.pieces, text_piece(t.substr(at + call.replace->size())));
        replaced.push_back(std::move(g));
      }
      cmd = std::move(replaced);
    } else {
      cmd.insert(cmd.end(), items.begin(), items.end());
    }
    Flow child = inner;
    // xargs has used up the input for its items, so the command it starts is not treated as
    // reading that pipe.
    child.input = RunInput::Inherited;
    child.producers.clear();
    child.input_text.reset();
    inner_run(r, std::move(cmd), s, child, name, depth);
    return;
  }
  if (name == "find") {
    FindCall call = guard_find_call(r.argv);
    std::vector<Field> starts;
    for (std::size_t i : call.starts) starts.push_back(r.argv[i]);
    if (starts.empty()) starts.push_back(Field{{text_piece(".")}, false, false});
    for (const auto& e : call.execs) {
      if (e.begin >= e.end) continue;
      std::set<std::string> done;
      for (const auto& start : starts)
        for (const auto& here : r.cwd) {
          GuardPlace place = guard_path_place(guard_resolve_path(start, here));
          std::vector<Field> cmd;
          for (std::size_t k = e.begin; k < e.end; ++k) {
            const Field& f = r.argv[k];
            std::string t = f.text();
            auto at = f.known() ? t.find("{}") : std::string::npos;
            if (at == std::string::npos) {
              cmd.push_back(f);
              continue;
            }
            Field g{{}, true, false};
            // In `find /a -exec rm {}/x \;` the word `{}/x` becomes an Input piece placed at `/a`
            // followed by the text `/x`.
            add_piece(g.pieces, text_piece(t.substr(0, at)));
            g.pieces.push_back({FieldPiece::Kind::Input, {}, place});
            add_piece(g.pieces, text_piece(t.substr(at + 2)));
            cmd.push_back(std::move(g));
          }
          State at_start = s;
          // An exec that runs in the directory of the file found may be anywhere under the start,
          // so it gets that place; otherwise the command runs where find was started.
          at_start.cwd = {e.in_directory ? place : here};
          inner_run(r, std::move(cmd), at_start, inner, name, depth);
        }
    }
    return;
  }
  WrappedCall call = guard_wrapped_call(r.argv);
  switch (call.kind) {
    case WrappedCall::Kind::None:
      return;
    case WrappedCall::Kind::Program: {
      // Assignments and a directory given to a wrapper hold for the program it starts, so they go
      // into a copy and the shell keeps its own.
      State child = s;
      if (call.chdir) {
        std::vector<GuardPlace> next;
        for (const auto& here : s.cwd) add_place(next, guard_path_place(guard_resolve_path(*call.chdir, here)));
        child.cwd = std::move(next);
      }
      for (std::size_t i : call.assignments) {
        const Field& f = r.argv[i];
        // Relies on call.assignments listing only words whose first piece is text with the `=` in
        // it; without one, the whole head would serve as both name and value.
        const std::string head = f.pieces[0].text;
        auto eq = head.find('=');
        Value v;
        v.pieces.push_back(text_piece(head.substr(eq + 1)));
        for (std::size_t k = 1; k < f.pieces.size(); ++k) add_piece(v.pieces, f.pieces[k]);
        if (v.pieces.front().text.empty()) v.pieces.erase(v.pieces.begin());
        assign(child, head.substr(0, eq), std::move(v));
      }
      std::vector<Field> cmd(r.argv.begin() + static_cast<std::ptrdiff_t>(call.program), r.argv.end());
      inner_run(r, std::move(cmd), child, inner, name, depth);
      if (name == "command" || name == "builtin" || name == "exec") {
        // The builtin they run acts on this shell.
        std::vector<Field> cmd2(r.argv.begin() + static_cast<std::ptrdiff_t>(call.program), r.argv.end());
        // Applied to `s` and not to `child`, so that `command cd /tmp` moves the shell that goes
        // on with the line.
        if (!cmd2.empty()) effects(cmd2, s, depth);
      }
      return;
    }
    case WrappedCall::Kind::ShellText: {
      std::string text;
      bool known = true;
      for (std::size_t i = 0; i < call.text.size(); ++i) {
        if (!call.text[i].known()) known = false;
        // The words are joined by single spaces, as eval does. One unknown word makes the whole
        // text unreadable, and nothing of it is walked.
        if (i) text += ' ';
        text += call.text[i].text();
      }
      if (!known) {
        out_.unknown_shell_text = true;
        return;
      }
      if (call.same_shell) {
        // Text run by the same shell may set variables or change directory for the rest of the
        // line; otherwise the changes end with the copy.
        shell_text(text, s, inner, depth + 1);
      } else {
        State child = s;
        shell_text(text, child, inner, depth + 1);
      }
      return;
    }
    case WrappedCall::Kind::ShellInput: {
      if (r.input == RunInput::Text && !r.input_text) {
        out_.unknown_shell_text = true;
        return;
      }
      // In `echo 'rm x' | sh` the echoed words are the script, so `rm x` is walked as shell text.
      // The commands in it no longer count as reading that pipe, since the shell has taken its
      // contents.
      if (auto text = guard_input_text(out_, r)) {
        State child = s;
        Flow f = inner;
        f.input = RunInput::Inherited;
        f.producers.clear();
        f.input_text.reset();
        shell_text(*text, child, f, depth + 1);
      }
      return;
    }
  }
}

void Walker::inner_run(const CommandRun& outer, std::vector<Field> argv, State& s, const Flow& flow,
                       const std::string& name, int depth) {
  std::vector<std::string> via = outer.via;
  // `via` lists the wrappers from the outermost inwards, and its length limits how far run()
  // unwraps. The wrapper's redirections are not repeated, as their effect already sits in `flow`.
  via.push_back(name);
  std::vector<RunRedirect> none;
  run(std::move(argv), std::move(none), s, flow, std::move(via), depth + 1);
}

}  // namespace walk

using walk::State;
using walk::Walker;


// Stricter than the opposite of unknown(): pattern, digit, home and input pieces make a field not
// known without making it unknown. A field with no pieces is known.
bool Field::known() const {
  for (const auto& p : pieces)
    if (p.kind != FieldPiece::Kind::Text) return false;
  return true;
}

bool Field::unknown() const {
  for (const auto& p : pieces)
    if (p.kind == FieldPiece::Kind::Unknown) return true;
  return false;
}

bool Field::input() const {
  for (const auto& p : pieces)
    if (p.kind == FieldPiece::Kind::Input) return true;
  return false;
}

// Exact only for a known field. In others, `~` stands for the home directory and the byte 1 for
// what cannot be spelled, so callers test known() before they trust the result.
std::string Field::text() const {
  std::string out;
  for (const auto& p : pieces) {
    switch (p.kind) {
      case FieldPiece::Kind::Text:
      case FieldPiece::Kind::Pattern:
      case FieldPiece::Kind::Digits:
        out += p.text;
        break;
      case FieldPiece::Kind::Home:
        out += '~';
        break;
      case FieldPiece::Kind::Unknown:
      case FieldPiece::Kind::Input:
        out += '\x01';
        break;
    }
  }
  return out;
}

std::optional<std::string> guard_input_text(const LineRuns& line, const CommandRun& r) {
  if (r.input == RunInput::Text) return r.input_text;
  if (r.input != RunInput::Pipe || r.producers.empty()) return std::nullopt;
  std::string text;
  for (std::size_t p : r.producers) {
    const CommandRun& producer = line.runs[p];
    if (producer.argv.empty()) return std::nullopt;
    const std::string name = guard_program_name(producer.argv[0]);
    // Only echo has output that can be told from its words. One other producer in the list makes
    // the whole input unknown, as its share of the text would be missing.
    if (name != "echo") return std::nullopt;
    std::size_t i = 1;
    if (i < producer.argv.size() && producer.argv[i].known() && producer.argv[i].text() == "-n") ++i;
    for (bool first = true; i < producer.argv.size(); ++i, first = false) {
      const Field& f = producer.argv[i];
      if (!f.known()) return std::nullopt;
      const std::string t = f.text();
      // echo -e and its kind turn escapes into other characters.
      if (first && t.starts_with('-')) return std::nullopt;
      if (!first) text += ' ';
      text += t;
    }
    // Producers are joined in the order they ran: `{ echo a b; echo c; } | sh` gives `a b` and `c`
    // on a line each, so they parse as two commands.
    text += '\n';
  }
  return text;
}

LineRuns guard_line_runs(const SyntaxList& line, const GuardPlace& cwd) {
  LineRuns out;
  Walker walker(out);
  // Comes before the walk, so the functions of the whole line are known even where a call stands
  // ahead of the definition.
  walker.collect_functions(line);
  State s;
  s.cwd = {cwd};
  walker.list(line, s, Walker::Flow{}, 0);
  return out;
}

}  // namespace pelorix::ai

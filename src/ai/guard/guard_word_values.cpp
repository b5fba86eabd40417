// What the words of a command become where the walk reaches them: the
// values of names, the combinations of names with several values, and
// each word after braces, expansions and splitting.
#include <algorithm>

#include "ai/guard/guard_paths.hpp"
#include "ai/guard/guard_walker.hpp"

namespace pelorix::ai::walk {

// Each nested list runs on a copy of the state, as bash runs a substitution in a subshell: `x=$(cd
// /tmp; y=1)` leaves the caller's directory and `y` alone. The parts are taken in order, and the
// depth grows by one per level.
void Walker::nested(const SyntaxWord& w, State& s, int depth) {
  for (const auto& p : w.parts) {
    if (p.kind == SyntaxPart::Kind::Arithmetic) arithmetic(p.source, s);
    // A `[` in an opaque part may open a subscript, and bash evaluates subscripts as arithmetic,
    // so the names inside get the same check.
    if (p.kind == SyntaxPart::Kind::Opaque && p.source.find('[') != std::string::npos) arithmetic(p.source, s);
    for (const auto& l : p.lists) {
      State copy = s;
      Flow captured;
      // What a substitution prints is captured by the word and does not reach the line's own
      // output.
      captured.terminal = false;
      list(l, copy, captured, depth + 1);
    }
  }
}

// Sets a flag and changes no state. With `x='a[$(id)]'; echo $((x))`, value_of marks the value of
// `x` as code because its text holds `$(`, and the name `x` found here then raises the flag. Names
// the line has not touched are skipped.
void Walker::arithmetic(std::string_view text, const State& s) {
  for (const auto& name : arithmetic_names(text)) {
    auto it = s.vars.find(name);
    if (it == s.vars.end()) continue;
    for (const auto& v : it->second.values)
      if (v.code) out_.code_in_arithmetic = true;
  }
}

// The values assigned on the line come first, then what the name may have held before it. A Choice
// stores indices into this order, so names_in, choices and the expansion must see the same state
// and the order must stay stable.
std::vector<Value> Walker::lookup(std::string_view name, const State& s) const {
  std::vector<Value> out;
  auto it = s.vars.find(name);
  if (it != s.vars.end()) out = it->second.values;
  // A name the line has not assigned may still come from outside, and after a sourced file so may
  // one it has assigned.
  const bool outer = it == s.vars.end() || it->second.outer || s.sourced;
  if (!outer) return out;
  if (name == "HOME" && !s.sourced) {
    out.push_back({{FieldPiece{FieldPiece::Kind::Home, {}, {}}}, false});
  } else if (name == "PWD" && !s.sourced) {
    // PWD gets one value per directory the shell may be in, so with two possible places it counts
    // as a name with several values and takes part in the combinations.
    for (const auto& p : s.cwd) {
      GuardPath path = guard_place_path(p);
      Value v;
      if (p.kind == GuardPlace::Kind::Unknown) v.pieces.push_back(unknown_piece());
      else if (p.kind == GuardPlace::Kind::Home) {
        v.pieces.push_back({FieldPiece::Kind::Home, {}, {}});
        if (!p.path.empty()) v.pieces.push_back(text_piece("/" + p.path));
      } else {
        v.pieces.push_back(text_piece(p.path));
      }
      out.push_back(std::move(v));
    }
  } else if (name == "IFS" && !s.sourced) {
    out.push_back({{text_piece(" \t\n")}, false});
  } else {
    out.push_back({{unknown_piece()}, false});
  }
  return out;
}

// The names in `w` (outside nested commands) that have several values.
void Walker::names_in(const SyntaxWord& w, const State& s, std::set<std::string, std::less<>>& multi) const {
  for (const auto& p : w.parts)
    if (p.kind == SyntaxPart::Kind::Variable && lookup(p.text, s).size() > 1) multi.insert(p.text);
}

// Builds the product of the values of the names in `multi`. With no such name the result is one
// empty choice, so a plain command is still expanded once. On false, `out` holds a partial product
// and must not be used.
bool Walker::choices(const std::set<std::string, std::less<>>& multi, const State& s, std::vector<Choice>& out) {
  out.assign(1, Choice{});
  for (const auto& name : multi) {
    const std::size_t n = lookup(name, s).size();
    // Checked before growing, so the product does not pass the limit: 32 choices and a name with 3
    // values would give 96, over 64, and the search stops.
    if (out.size() * n > kMaxCombinations) {
      out_.too_many_values = true;
      return false;
    }
    // Each choice so far is repeated once per value of this name: after a name with 2 values, one
    // with 3 turns 2 choices into 6.
    std::vector<Choice> next;
    for (const auto& c : out)
      for (std::size_t k = 0; k < n; ++k) {
        Choice d = c;
        d[name] = k;
        next.push_back(std::move(d));
      }
    out = std::move(next);
  }
  return true;
}

// Braces are expanded before variables, as in bash, so one word may give several fields, or none
// where expand_parts drops an empty one.
std::vector<Field> Walker::fields_of(const SyntaxWord& w, const Choice& choice, const State& s) {
  PartSeq seq;
  seq.reserve(w.parts.size());
  for (const auto& p : w.parts) seq.push_back({&p, {}});
  std::vector<PartSeq> words;
  bool braced = false;
  std::size_t budget = kMaxBraceWork;
  if (!expand_braces(std::move(seq), words, braced, budget)) {
    out_.too_many_braces = true;
    // When the braces are too much work, one unknown field that may split stands for the whole
    // word.
    return {Field{{unknown_piece()}, true, true}};
  }
  std::vector<Field> out;
  for (const auto& one : words) expand_parts(one, choice, s, braced, out);
  return out;
}

// One word after brace expansion: its parts put in, split where bash
// splits unquoted values. A word of nothing but unquoted empty values is
// no word at all.
void Walker::expand_parts(const PartSeq& seq, const Choice& choice, const State& s, bool braced,
                          std::vector<Field>& out) {
  // The last field is the one being filled; a blank in an unquoted value closes it and opens the
  // next.
  std::vector<Field> fields(1);
  fields[0].expanded = braced;
  bool counts = false;  // the last field is a word even if empty
  auto last = [&]() -> Field& { return fields.back(); };
  auto unknown_value = [&](bool quoted) {
    add_piece(last().pieces, unknown_piece());
    last().expanded = true;
    // Unquoted, a value nobody knows may turn into several words, which the field has to admit.
    if (!quoted) last().may_split = true;
    counts = true;
  };
  // A value the line knows when it is read: a status, a descriptor's path.
  auto known_value = [&](FieldPiece piece) {
    add_piece(last().pieces, std::move(piece));
    last().expanded = true;
    counts = true;
  };
  // A quoted value goes into the current field whole. An unquoted one is split: with `V='a  b*'`,
  // the word `x$V` gives `xa`, then `b` followed by a pattern `*`.
  auto value_pieces = [&](const Pieces& pieces, bool quoted) {
    last().expanded = true;
    if (quoted) {
      for (const auto& p : pieces) add_piece(last().pieces, p);
      counts = true;
      return;
    }
    for (const auto& p : pieces) {
      if (p.kind != FieldPiece::Kind::Text) {
        add_piece(last().pieces, p);
        if (p.kind == FieldPiece::Kind::Unknown) last().may_split = true;
        counts = true;
        continue;
      }
      // Once the line sets IFS the split points are not worked out here, so known text becomes an
      // unknown that may split.
      if (s.ifs_set) {
        unknown_value(false);
        continue;
      }
      // Split at blanks and line breaks; glob characters become patterns.
      for (char c : p.text) {
        if (c == ' ' || c == '\t' || c == '\n') {
          // A blank closes a field only if there is something in it, so leading and repeated
          // blanks make no empty words.
          if (counts || !last().pieces.empty()) {
            fields.emplace_back();
            last().expanded = true;
            counts = false;
          }
          continue;
        }
        if (c == '*' || c == '?' || c == '[') add_piece(last().pieces, {FieldPiece::Kind::Pattern, std::string(1, c), {}});
        else add_piece(last().pieces, text_piece(std::string(1, c)));
        counts = true;
      }
    }
  };
  for (const auto& ref : seq) {
    if (!ref.part) {
      add_piece(last().pieces, text_piece(ref.text));
      counts = true;
      continue;
    }
    const SyntaxPart& p = *ref.part;
    if (p.expanded) last().expanded = true;
    switch (p.kind) {
      case SyntaxPart::Kind::Text:
      case SyntaxPart::Kind::Brace:
        add_piece(last().pieces, text_piece(p.text));
        // A quoted empty text such as `""` is still a word, an unquoted empty one is not.
        counts = counts || p.quoted || !p.text.empty();
        break;
      case SyntaxPart::Kind::Glob:
        add_piece(last().pieces, {FieldPiece::Kind::Pattern, p.text, {}});
        counts = true;
        break;
      case SyntaxPart::Kind::Home:
        // A home with text of its own is a directory the line cannot name. It is passed as quoted
        // because bash does not split the result of a tilde.
        if (p.text.empty()) add_piece(last().pieces, {FieldPiece::Kind::Home, {}, {}});
        else unknown_value(true);
        counts = true;
        break;
      case SyntaxPart::Kind::Variable: {
        std::vector<Value> values = lookup(p.text, s);
        std::size_t k = 0;
        // Names with a single value are left out of the choices, so index 0 is right for them.
        if (auto it = choice.find(p.text); it != choice.end()) k = it->second;
        if (k < values.size()) value_pieces(values[k].pieces, p.quoted);
        else unknown_value(p.quoted);
        if (p.quoted) counts = true;
        break;
      }
      case SyntaxPart::Kind::Special:
        // These give digits, with no blanks or glob characters, so the field is not marked as one
        // that may split. Others, such as `$1` or `$@`, may hold anything.
        if (p.text == "?" || p.text == "$" || p.text == "!" || p.text == "#") {
          known_value({FieldPiece::Kind::Digits, "0", {}});
        } else {
          unknown_value(p.quoted);
        }
        break;
      case SyntaxPart::Kind::Substitution:
        // `<(…)` and `>(…)` become the path of a descriptor, not the output of the command, so
        // nothing is left to split.
        if (p.text == "<" || p.text == ">") {
          known_value(text_piece("/dev/fd/63"));
        } else {
          unknown_value(p.quoted);
        }
        break;
      case SyntaxPart::Kind::Arithmetic:
        known_value({FieldPiece::Kind::Digits, "0", {}});
        break;
      case SyntaxPart::Kind::Opaque:
        unknown_value(p.quoted);
        break;
    }
  }
  // Drops the empty field left by an empty unquoted value or by a blank at the end: `a ` gives one
  // word, not two.
  if (!counts && last().pieces.empty()) fields.pop_back();
  for (auto& f : fields) out.push_back(std::move(f));
}

// Makes one value without brace expansion, splitting or globbing, as bash treats the right side of
// an assignment. In `x=*` the star stays text; expand_parts turns it into a pattern when `$x` is
// later used unquoted.
Value Walker::value_of(const SyntaxWord& w, const Choice& choice, const State& s) {
  Value v;
  for (const auto& p : w.parts) {
    switch (p.kind) {
      case SyntaxPart::Kind::Text:
      case SyntaxPart::Kind::Brace:
        add_piece(v.pieces, text_piece(p.text));
        // Text that still holds a substitution has not run it yet, but arithmetic on the value
        // would.
        if (p.text.find("$(") != std::string::npos || p.text.find('`') != std::string::npos) v.code = true;
        break;
      case SyntaxPart::Kind::Glob:
        add_piece(v.pieces, text_piece(p.text));
        break;
      case SyntaxPart::Kind::Home:
        if (p.text.empty()) add_piece(v.pieces, {FieldPiece::Kind::Home, {}, {}});
        else add_piece(v.pieces, unknown_piece());
        break;
      case SyntaxPart::Kind::Variable: {
        std::vector<Value> values = lookup(p.text, s);
        std::size_t k = 0;
        if (auto it = choice.find(p.text); it != choice.end()) k = it->second;
        if (k < values.size()) {
          for (const auto& q : values[k].pieces) add_piece(v.pieces, q);
          // The mark travels with the value, so after `y=$x` arithmetic on `y` is caught as well.
          v.code = v.code || values[k].code;
        } else {
          add_piece(v.pieces, unknown_piece());
        }
        break;
      }
      case SyntaxPart::Kind::Special:
        if (p.text == "?" || p.text == "$" || p.text == "!" || p.text == "#")
          add_piece(v.pieces, {FieldPiece::Kind::Digits, "0", {}});
        else
          add_piece(v.pieces, unknown_piece());
        break;
      case SyntaxPart::Kind::Arithmetic:
        add_piece(v.pieces, {FieldPiece::Kind::Digits, "0", {}});
        break;
      case SyntaxPart::Kind::Substitution:
        if (p.text == "<" || p.text == ">") {
          add_piece(v.pieces, text_piece("/dev/fd/63"));
          break;
        }
        // The output of a command is chosen when it runs, so it is unknown text that may also be
        // code.
        [[fallthrough]];
      case SyntaxPart::Kind::Opaque:
        add_piece(v.pieces, unknown_piece());
        v.code = true;
        break;
    }
  }
  std::size_t size = 0;
  for (const auto& p : v.pieces) size += p.text.size();
  // Repeating `x=$x$x` from one byte passes 65536 bytes at the 17th doubling. The replacement
  // counts as code because the dropped text may have held some.
  if (size > kMaxValueText) v = Value{{unknown_piece()}, true};  // a value that keeps doubling
  return v;
}

// Adds `v` to the values the name may have; those already recorded stay. The value from before the
// line no longer counts, so lookup stops adding it unless a file was sourced.
void Walker::assign(State& s, const std::string& name, Value v) {
  if (name == "IFS") s.ifs_set = true;
  Var& var = s.vars[name];
  var.outer = false;
  // Values that differ only in the code mark are kept apart, or the mark could be lost.
  for (const auto& w : var.values)
    if (same_pieces(w.pieces, v.pieces) && w.code == v.code) return;
  // With the list full the new value is dropped, and the flag tells that the list is incomplete.
  if (var.values.size() >= kMaxValues) {
    out_.too_many_values = true;
    return;
  }
  var.values.push_back(std::move(v));
}

}  // namespace pelorix::ai::walk

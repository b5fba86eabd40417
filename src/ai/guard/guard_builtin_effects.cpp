// What the builtins of a line do to the shell that runs it: `cd` and its
// kind move the working directory, `read`, `declare`, `printf -v` and
// their kind set names to values the line does not know, `source` runs a
// file of the host, and `trap` and subscripts hold shell text.
#include "ai/guard/guard_paths.hpp"
#include "ai/guard/guard_walker.hpp"
#include "ai/guard/guard_wrappers.hpp"
#include "ai/guard/shell_chars.hpp"

namespace pelorix::ai::walk {

// NAME (or NAME[subscript]) gets a value the line does not know.
void Walker::set_unknown(State& s, const Field& name, bool code, int depth) {
  // With the name itself unknown, the write could hit any variable, so the whole state is marked
  // instead of one name.
  if (!name.known()) {
    s.sourced = true;
    return;
  }
  // Walked before the cut at `[`, because the subscript can run substitutions whatever becomes of
  // the name.
  subscript(name, s, depth);
  std::string n = name.text();
  // `a[1]` is tracked as `a`, so a write to one element makes the whole array unknown. Text that
  // is no valid shell name ends below without an assignment.
  if (auto bracket = n.find('['); bracket != std::string::npos) n.resize(bracket);
  if (n.empty() || !shell_name_start(n[0])) return;
  for (char ch : n)
    if (!shell_name_char(ch)) return;
  assign(s, n, Value{{unknown_piece()}, code});
}

// NAME[subscript]: bash evaluates the subscript, substitutions and all.
void Walker::subscript(const Field& name, State& s, int depth) {
  if (!name.known()) {
    out_.unknown_shell_text = true;
    return;
  }
  std::string n = name.text();
  auto bracket = n.find('[');
  if (bracket == std::string::npos) return;
  std::string sub = n.substr(bracket + 1);
  if (!sub.empty() && sub.back() == ']') sub.pop_back();
  // For `a[$(rm x)]` the text walked is `: $(rm x)`, which puts the substitution where the parser
  // finds it. The copy keeps what that text does to variables or directory out of `s`.
  State copy = s;
  shell_text(": " + sub, copy, Flow{}, depth + 1);
  arithmetic(sub, s);
}

// What builtins do to the shell running them.
void Walker::effects(const std::vector<Field>& argv, State& s, int depth) {
  const std::string name = guard_program_name(argv[0]);
  if (!argv[0].known()) return;
  auto operands = [&](std::size_t from) {
    std::vector<std::size_t> out;
    bool done = false;
    for (std::size_t i = from; i < argv.size(); ++i) {
      if (!done && argv[i].known()) {
        std::string t = argv[i].text();
        if (t == "--") {
          done = true;
          continue;
        }
        // A lone `-` stays an operand, since `cd -` gives it a meaning, and unknown words stay
        // too. For `cd -P -- -x` the result is {3}.
        if (t.size() > 1 && t[0] == '-') continue;
      }
      out.push_back(i);
    }
    return out;
  };
  if (name == "cd" || name == "pushd") {
    std::vector<std::size_t> ops = operands(1);
    std::vector<GuardPlace> next;
    if (ops.empty()) {
      next.push_back(name == "cd" ? GuardPlace::home() : GuardPlace::unknown());
    } else {
      const Field& dir = argv[ops[0]];
      // The operand is resolved against each directory the shell may be in, so two possible places
      // before `cd sub` can give two after it.
      for (const auto& here : s.cwd) {
        if (dir.known() && dir.text() == "-") {
          add_place(next, GuardPlace::unknown());
          continue;
        }
        add_place(next, guard_path_place(guard_resolve_path(dir, here)));
      }
    }
    if (next.empty()) next.push_back(GuardPlace::unknown());
    // Replaces the old places as if the change had worked; Walker::list puts them back after `;`
    // or `||`, where it may have failed.
    s.cwd = std::move(next);
    return;
  }
  if (name == "popd") {
    s.cwd = {GuardPlace::unknown()};
    return;
  }
  if (name == "source" || name == ".") {
    // The file may set any name and may or may not change directory, so the old places stay
    // possible beside an unknown one.
    s.sourced = true;
    add_place(s.cwd, GuardPlace::unknown());
    return;
  }
  if (name == "export" || name == "declare" || name == "typeset" || name == "local" || name == "readonly") {
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const Field& f = argv[i];
      if (f.pieces.empty()) continue;
      if (f.pieces[0].kind != FieldPiece::Kind::Text) {
        s.sourced = true;  // a name the line does not know
        continue;
      }
      const std::string& head = f.pieces[0].text;
      if (head.starts_with('-') || head.starts_with('+')) {
        if (head.find('n') != std::string::npos) s.sourced = true;  // a name that refers to another
        continue;
      }
      auto eq = head.find('=');
      std::string n = head.substr(0, eq);
      if (eq == std::string::npos) {
        if (!f.known()) s.sourced = true;
        continue;
      }
      Field target{{text_piece(n)}, false, false};
      if (n.find('[') != std::string::npos || n.ends_with('+')) {
        set_unknown(s, target, true, depth);
        continue;
      }
      Value v;
      v.pieces.push_back(text_piece(head.substr(eq + 1)));
      for (std::size_t k = 1; k < f.pieces.size(); ++k) add_piece(v.pieces, f.pieces[k]);
      // `declare a=$x` leaves an empty text in front. It has to go, since same_pieces compares
      // piece by piece and would take two equal values for different ones.
      if (v.pieces.front().text.empty()) v.pieces.erase(v.pieces.begin());
      v.code = !Field{v.pieces, false, false}.known() || f.text().find("$(") != std::string::npos;
      bool valid = !n.empty() && shell_name_start(n[0]);
      for (char ch : n) valid = valid && shell_name_char(ch);
      if (valid) assign(s, n, std::move(v));
    }
    return;
  }
  if (name == "read" || name == "mapfile" || name == "readarray" || name == "getopts" || name == "unset") {
    // Options with a value name nothing, but read's -a names an array;
    // every operand names a variable.
    const std::string_view values = name == "read" ? "dinNptu" : name == "getopts" || name == "unset" ? "" : "dnOsuCc";
    std::vector<Field> names;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const Field& f = argv[i];
      std::string t = f.text();
      if (!f.known() || t.size() < 2 || t[0] != '-') {
        names.push_back(f);
        continue;
      }
      // In `read -ra arr`, `r` takes no value and is passed over, then `a` ends the word and so
      // takes `arr` as a name. In `read -n1 x`, `1` is the value of `n`, and `x` becomes a name on
      // the next turn of the outer loop.
      for (std::size_t k = 1; k < t.size(); ++k) {
        const bool array = name == "read" && t[k] == 'a';
        if (!array && values.find(t[k]) == std::string_view::npos) continue;
        if (k + 1 < t.size()) {
          if (array) names.push_back(Field{{text_piece(t.substr(k + 1))}, false, false});
        } else if (i + 1 < argv.size()) {
          ++i;
          if (array) names.push_back(argv[i]);
        }
        break;
      }
    }
    // The first operand is the option string, and what follows the name is the words to parse:
    // `getopts ab: opt x y` leaves `opt`, which OPTARG joins below.
    if (name == "getopts" && !names.empty()) names.erase(names.begin());
    if (name == "getopts" && names.size() > 1) names.resize(1);
    if (name == "unset") {
      for (const auto& n : names)
        if (n.known() && n.text().find('[') == std::string::npos) assign(s, n.text(), Value{});
        else set_unknown(s, n, false, depth);
      return;
    }
    if (names.empty() || name == "getopts")
      names.push_back(Field{{text_piece(name == "read" ? "REPLY" : name == "getopts" ? "OPTARG" : "MAPFILE")}, false, false});
    for (const auto& n : names) set_unknown(s, n, true, depth);
    return;
  }
  if (name == "printf") {
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      if (!argv[i].known()) return;
      std::string t = argv[i].text();
      // The first word that is no option is the format, and a `-v` after it is plain data.
      if (t == "--" || !t.starts_with('-')) return;
      if (t.starts_with("-v")) {
        const Field& target = t == "-v" ? argv[i + 1] : Field{{text_piece(t.substr(2))}, false, false};
        // Only text the line spells, with no escapes to make more of it.
        bool code = false;
        // Starts at the format, which comes one word later when the name is a word of its own: i +
        // 2 for `-v x`, i + 1 for `-vx`.
        for (std::size_t k = t == "-v" ? i + 2 : i + 1; k < argv.size(); ++k) {
          std::string a = argv[k].text();
          code = code || !argv[k].known() || a.find_first_of("$`\\") != std::string::npos;
        }
        set_unknown(s, target, code, depth);
        return;
      }
    }
    return;
  }
  if (name == "test" || name == "[") {
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i].known() && argv[i].text() == "-v") subscript(argv[i + 1], s, depth);
    return;
  }
  if (name == "let") {
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (argv[i].known()) arithmetic(argv[i].text(), s);
      else out_.code_in_arithmetic = true;
    }
    return;
  }
  if (name == "trap") {
    std::vector<std::size_t> ops = operands(1);
    // With a single operand there is no action to walk, as in `trap INT`, which resets the signal.
    if (ops.size() < 2) return;
    const Field& action = argv[ops[0]];
    State copy = s;
    if (!action.known()) out_.unknown_shell_text = true;
    else shell_text(action.text(), copy, Flow{}, depth + 1);
    return;
  }
}

}  // namespace pelorix::ai::walk

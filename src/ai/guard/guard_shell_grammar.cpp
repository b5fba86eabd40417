// The one reading's grammar: lists, pipelines, simple and compound
// commands, redirections and here-documents, as bash parses them; and the
// strict subset taken from the same tree.
#include "ai/guard/guard_shell_grammar.hpp"

#include "ai/guard/guard_shell_parser.hpp"
#include "ai/guard/shell_chars.hpp"
#include "base/utf8.hpp"

namespace pelorix::ai {
namespace {

// command() hands each of these except `time` to compound(), which has no branch for words that
// cannot begin a command, such as `then` or `in`, and so fails on them.
constexpr std::string_view kReservedWords[] = {"if",   "then",   "else",  "elif",     "fi",   "case", "esac", "for",
                                               "select", "while", "until", "do",      "done", "in",   "function",
                                               "time", "coproc", "{",     "}",        "[[",   "]]",   "!"};
// Reserved words that end a list.
constexpr std::string_view kListEnds[] = {"then", "elif", "else", "fi", "do", "done", "esac", "}"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view w) {
  for (auto item : list)
    if (item == w) return true;
  return false;
}

SyntaxPart quoted_text(std::string text) {
  SyntaxPart p;
  p.quoted = true;
  p.text = std::move(text);
  return p;
}

// The builtins that take assignments as arguments, arrays included.
bool declares(const std::vector<SyntaxWord>& words) {
  constexpr std::string_view kDeclarers[] = {"declare", "typeset", "local", "export", "readonly"};
  // A first word made of several parts or holding an expansion is not recognised as one of these
  // builtins.
  if (words.empty() || words[0].parts.size() != 1 || words[0].parts[0].kind != SyntaxPart::Kind::Text) return false;
  return listed(kDeclarers, words[0].parts[0].text);
}

// Control characters (C0, DEL and C1) and malformed UTF-8 mean something
// to the terminal or to the line editor before bash reads the line.
bool plain_bytes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
    // In UTF-8 the C1 controls U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F. A no-break
    // space, 0xC2 0xA0, passes.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return utf8_valid(s);
}

// History expansion runs on the raw line before bash parses it; only single
// quotes stop it. Without backslashes in the line, its quote tracking and
// the parser's agree, so a `!` inside single quotes is then only text.
bool no_history_expansion(std::string_view s) {
  // `^old^new` repeats the previous command with a replacement, which bash looks for at the start
  // of the line.
  if (s.starts_with('^')) return false;
  const bool escapes = s.find('\\') != std::string_view::npos;
  bool single = false, dbl = false;
  for (char c : s) {
    // `echo '!x'` passes and `echo "!x"` does not. One backslash anywhere in the line makes each
    // `!` count, even in single quotes.
    if (c == '!' && (!single || escapes)) return false;
    if (c == '\'' && !dbl) single = !single;
    else if (c == '"' && !single) dbl = !dbl;
  }
  return true;
}

bool literal(const SyntaxWord& w) {
  for (const auto& p : w.parts)
    if (p.kind != SyntaxPart::Kind::Text || p.expanded) return false;
  return true;
}

// Joins the parts whatever their kind, so redirect() calls it only once literal() has said yes.
std::string literal_text(const SyntaxWord& w) {
  std::string out;
  for (const auto& p : w.parts) out += p.text;
  return out;
}

}  // namespace

// --- characters

void ShellParser::skip_blanks() {
  for (;;) {
    if (blank(at())) {
      ++i_;
    } else if (at() == '\\' && at(1) == '\n') {
      // The line is still read to its end; it just leaves the strict subset. Inner parsers share
      // notes_, so a construct deep inside a word clears the flag for the whole line, and nothing
      // below sets it again.
      notes_.strict = false;
      i_ += 2;
    } else {
      return;
    }
  }
}

// Stops in front of the line break, because newline() has to see it to jump over a here-document
// body.
void ShellParser::skip_comment() {
  if (at() != '#') return;
  notes_.strict = false;
  while (!end() && s_[i_] != '\n') ++i_;
}

// Line breaks between words and commands must be taken through here, not with a bare ++i_, or
// here-document bodies would be read as commands. In `cat <<E`, `hi`, `E`, `ls` on four lines, the
// first break is at 7, so body_after_ is 7 and resume_at_ is 13, and reading goes on at `ls`.
void ShellParser::newline() {
  ++i_;
  if (body_after_ != std::string_view::npos && i_ == body_after_ + 1) {
    i_ = resume_at_;
    body_after_ = std::string_view::npos;
  }
}

void ShellParser::skip_linebreaks() {
  for (;;) {
    skip_blanks();
    if (at() == '#') skip_comment();
    if (at() != '\n') return;
    newline();
  }
}

// Looks ahead without moving i_; the caller steps over the word. The raw text up to the next
// metacharacter must equal a reserved word, so `'if'` in quotes and `{a,b}` are ordinary words.
// Returns an empty view for these.
std::string_view ShellParser::keyword() const {
  std::size_t j = i_;
  while (j < s_.size() && !meta(s_[j])) ++j;
  const std::string_view raw = s_.substr(i_, j - i_);
  for (auto r : kReservedWords)
    if (raw == r) return r;
  return {};
}

// --- lists

bool ShellParser::whole(SyntaxList& out) {
  if (!list(out)) return false;
  skip_linebreaks();
  return end();
}

// The separator read after a pipeline is stored as the join of the next item: in `a && b`, `a` has
// First and `b` has And. An empty list succeeds here; callers that need a command use
// nonempty_list().
bool ShellParser::list(SyntaxList& out) {
  SyntaxJoin join = SyntaxJoin::First;
  skip_linebreaks();
  for (;;) {
    skip_blanks();
    const bool stop = end() || at() == ')' || (at() == ';' && (at(1) == ';' || at(1) == '&')) ||
                      listed(kListEnds, keyword());
    // `a &&` and `a ||` still wait for a command and fail, while `a ;` may end here.
    if (stop) return join != SyntaxJoin::And && join != SyntaxJoin::Or;
    SyntaxItem item;
    item.join = join;
    if (!pipeline(item.pipeline)) return false;
    skip_blanks();
    if (at() == '#') skip_comment();
    const char c = at();
    if (c == '&' && at(1) == '&') {
      i_ += 2;
      join = SyntaxJoin::And;
    } else if (c == '|' && at(1) == '|') {
      i_ += 2;
      join = SyntaxJoin::Or;
    } else if (c == ';' && at(1) != ';' && at(1) != '&') {
      ++i_;
      join = SyntaxJoin::Semicolon;
    } else if (c == '&') {
      ++i_;
      notes_.strict = false;
      // The flag marks the item before the `&`; the Ampersand join goes to the item after it.
      item.background = true;
      join = SyntaxJoin::Ampersand;
    } else if (c == '\n') {
      newline();
      join = SyntaxJoin::Newline;
    } else {
      // No separator follows, so this is the end of the text or something for the caller, such as
      // `)` or the `;;` of a case item.
      out.items.push_back(std::move(item));
      return true;
    }
    out.items.push_back(std::move(item));
    skip_linebreaks();
  }
}

bool ShellParser::nonempty_list(SyntaxList& out) { return list(out) && !out.items.empty(); }

bool ShellParser::expect_keyword(std::string_view word) {
  skip_linebreaks();
  if (keyword() != word) return false;
  i_ += word.size();
  return true;
}

bool ShellParser::pipeline(SyntaxPipeline& out) {
  skip_blanks();
  if (keyword() == "time") {
    out.timed = true;
    i_ += 4;
    skip_blanks();
    // `-p` belongs to `time` only as a whole word; in `time -px`, `-px` is left to be read as the
    // command.
    if (at() == '-' && at(1) == 'p' && (meta(at(2)) || i_ + 2 >= s_.size())) {
      i_ += 2;
      skip_blanks();
    }
  }
  while (keyword() == "!") {
    notes_.strict = false;
    // Each `!` flips the result, so `! ! a` is not negated.
    out.negated = !out.negated;
    ++i_;
    skip_blanks();
  }
  for (;;) {
    SyntaxCommand c;
    if (!command(c)) return false;
    out.commands.push_back(std::move(c));
    skip_blanks();
    // `||` is left for list(), which joins whole pipelines.
    if (at() != '|' || at(1) == '|') return true;
    if (at(1) == '&') {
      notes_.strict = false;
      // `|&` also pipes the error output of the command on its left, so the flag goes on the
      // command just stored.
      out.commands.back().pipes_stderr = true;
      i_ += 2;
    } else {
      ++i_;
    }
    skip_linebreaks();
  }
}

bool ShellParser::command(SyntaxCommand& out) {
  skip_blanks();
  // Reached after a trailing `|`, which leaves the whole line incomplete.
  if (end()) return false;
  if (at() == '(') {
    notes_.strict = false;
    if (at(1) == '(') {
      // `((` may open arithmetic or two nested subshells, as in `((a); b)`. Arithmetic is tried
      // first; if no `))` reading works out, i_ goes back to the first parenthesis and group()
      // reads it.
      const std::size_t start = i_;
      i_ += 2;
      SyntaxWord expr;
      if (expression(expr, "))")) {
        out.kind = SyntaxCommand::Kind::Arithmetic;
        out.words.push_back(std::move(expr));
        return trailing_redirects(out);
      }
      i_ = start;
    }
    return group(out, '(');
  }
  // After a `|`, `time` names the program.
  const std::string_view kw = keyword();
  if (!kw.empty() && kw != "time") {
    notes_.strict = false;
    return compound(kw, out);
  }
  return simple(out);
}

bool ShellParser::compound(std::string_view kw, SyntaxCommand& out) {
  // deeper() is asked before the level is taken, and depth_ is given back on the single way out
  // below. group() takes a level of its own, so `{` uses two and `(` one.
  if (!deeper()) return false;
  ++depth_;
  bool ok = false;
  if (kw == "{") ok = group(out, '{');
  else if (kw == "if") ok = if_clause(out);
  else if (kw == "for") ok = for_clause(out, SyntaxCommand::Kind::For);
  else if (kw == "select") ok = for_clause(out, SyntaxCommand::Kind::Select);
  else if (kw == "while") ok = while_clause(out, SyntaxCommand::Kind::While);
  else if (kw == "until") ok = while_clause(out, SyntaxCommand::Kind::Until);
  else if (kw == "case") ok = case_clause(out);
  else if (kw == "[[") ok = conditional(out);
  else if (kw == "function") {
    i_ += kw.size();
    skip_blanks();
    const std::size_t start = i_;
    while (!end() && !meta(s_[i_])) ++i_;
    std::string name(s_.substr(start, i_ - start));
    skip_blanks();
    // The `()` is optional after `function NAME`, but once opened it must be empty.
    if (at() == '(') {
      ++i_;
      skip_blanks();
      ok = at() == ')';
      ++i_;
    } else {
      ok = true;
    }
    ok = ok && !name.empty() && function(out, std::move(name));
  } else if (kw == "coproc") {
    i_ += kw.size();
    skip_blanks();
    out.kind = SyntaxCommand::Kind::Coproc;
    // `coproc NAME {…}`: a name only before a compound command.
    const std::size_t save = i_;
    while (!end() && !meta(s_[i_])) ++i_;
    skip_blanks();
    // In `coproc X { a; }` the word after X opens a compound command, so X is skipped as a name.
    // In `coproc ls -l` it does not, and i_ goes back so that `ls` is read as the program.
    const std::string_view next = keyword();
    if (!(at() == '(' || next == "{" || next == "if" || next == "for" || next == "while" || next == "until" ||
          next == "case" || next == "select" || next == "[["))
      i_ = save;
    SyntaxItem item;
    SyntaxCommand inner;
    ok = command(inner);
    item.pipeline.commands.push_back(std::move(inner));
    // The inner command is wrapped in a list of one item, so code that walks bodies finds its
    // commands as in any other compound command.
    out.bodies.emplace_back().items.push_back(std::move(item));
  }
  --depth_;
  return ok;
}

bool ShellParser::group(SyntaxCommand& out, char open) {
  out.kind = open == '{' ? SyntaxCommand::Kind::Group : SyntaxCommand::Kind::Subshell;
  ++i_;
  if (!deeper()) return false;
  ++depth_;
  SyntaxList body;
  // `( )` and `{ }` fail for want of a command. Since `}` closes only where a command could begin,
  // `{ a }` never closes, whereas `{ a; }` does.
  bool ok = nonempty_list(body);
  --depth_;
  if (!ok) return false;
  skip_linebreaks();
  if (open == '{') {
    if (!expect_keyword("}")) return false;
  } else {
    if (at() != ')') return false;
    ++i_;
  }
  out.bodies.push_back(std::move(body));
  return trailing_redirects(out);
}

// Bodies alternate between condition and branch, and an odd last one is the `else`: `if a; then b;
// elif c; then d; else e; fi` stores a, b, c, d, e.
bool ShellParser::if_clause(SyntaxCommand& out) {
  out.kind = SyntaxCommand::Kind::If;
  i_ += 2;
  for (;;) {
    SyntaxList condition, then;
    if (!nonempty_list(condition) || !expect_keyword("then") || !nonempty_list(then)) return false;
    out.bodies.push_back(std::move(condition));
    out.bodies.push_back(std::move(then));
    skip_linebreaks();
    if (keyword() == "elif") {
      i_ += 4;
      continue;
    }
    if (keyword() == "else") {
      i_ += 4;
      SyntaxList otherwise;
      if (!nonempty_list(otherwise)) return false;
      out.bodies.push_back(std::move(otherwise));
    }
    return expect_keyword("fi") && trailing_redirects(out);
  }
}

bool ShellParser::for_clause(SyntaxCommand& out, SyntaxCommand::Kind kind) {
  out.kind = kind;
  // The lengths of `for` and `select`.
  i_ += kind == SyntaxCommand::Kind::For ? 3 : 6;
  skip_blanks();
  if (kind == SyntaxCommand::Kind::For && at() == '(' && at(1) == '(') {
    out.kind = SyntaxCommand::Kind::ArithFor;
    i_ += 2;
    SyntaxWord expr;
    if (!expression(expr, "))")) return false;
    out.words.push_back(std::move(expr));
    skip_blanks();
    if (at() == ';') ++i_;
    return loop_body(out);
  }
  const std::size_t start = i_;
  while (!end() && shell_name_char(s_[i_])) ++i_;
  // The loop variable must be a plain name ending at a metacharacter; `for 1x` and `for $x` fail
  // here.
  if (i_ == start || !shell_name_start(s_[start]) || !(end() || meta(s_[i_]))) return false;
  out.name = std::string(s_.substr(start, i_ - start));
  skip_blanks();
  if (at() == ';') {
    ++i_;
    return loop_body(out);
  }
  skip_linebreaks();
  if (keyword() == "in") {
    // Separates `for x in; do`, which loops over nothing, from `for x; do`, which loops over the
    // positional parameters. Both leave the word list empty.
    out.words_given = true;
    i_ += 2;
    for (;;) {
      skip_blanks();
      if (at() == ';' || at() == '\n') {
        if (at() == ';') ++i_;
        else newline();
        break;
      }
      // The word list has to be closed by `;` or a line break, so running out of text or meeting
      // another metacharacter is an error.
      if (end() || meta(at())) return false;
      SyntaxWord w;
      if (!word(w, WordMode::Command)) return false;
      out.words.push_back(std::move(w));
    }
  }
  return loop_body(out);
}

bool ShellParser::loop_body(SyntaxCommand& out) {
  skip_linebreaks();
  SyntaxList body;
  // bash also takes `{ … }` in place of `do … done` after `for` and `select`. while_clause() does
  // not come through here and insists on `do`.
  if (keyword() == "{") {
    ++i_;
    if (!nonempty_list(body) || !expect_keyword("}")) return false;
  } else {
    if (!expect_keyword("do") || !nonempty_list(body) || !expect_keyword("done")) return false;
  }
  out.bodies.push_back(std::move(body));
  return trailing_redirects(out);
}

bool ShellParser::while_clause(SyntaxCommand& out, SyntaxCommand::Kind kind) {
  out.kind = kind;
  // `while` and `until` both have five letters.
  i_ += 5;
  SyntaxList condition;
  if (!nonempty_list(condition)) return false;
  out.bodies.push_back(std::move(condition));
  if (!expect_keyword("do")) return false;
  SyntaxList body;
  if (!nonempty_list(body) || !expect_keyword("done")) return false;
  out.bodies.push_back(std::move(body));
  return trailing_redirects(out);
}

// patterns and bodies grow together, once per item, so patterns[k] always belongs to bodies[k];
// the subject is the one entry in words.
bool ShellParser::case_clause(SyntaxCommand& out) {
  out.kind = SyntaxCommand::Kind::Case;
  i_ += 4;
  skip_blanks();
  SyntaxWord subject;
  if (end() || meta(at()) || !word(subject, WordMode::Command)) return false;
  out.words.push_back(std::move(subject));
  if (!expect_keyword("in")) return false;
  for (;;) {
    skip_linebreaks();
    if (keyword() == "esac") {
      i_ += 4;
      return trailing_redirects(out);
    }
    // The opening parenthesis of an item is optional in bash. `esac` is tested before it, or it
    // would be read as a pattern.
    if (at() == '(') ++i_;
    std::vector<SyntaxWord> patterns;
    for (;;) {
      skip_blanks();
      SyntaxWord p;
      if (end() || meta(at()) || !word(p, WordMode::Command)) return false;
      patterns.push_back(std::move(p));
      skip_blanks();
      if (at() == '|') {
        ++i_;
        continue;
      }
      if (at() != ')') return false;
      ++i_;
      break;
    }
    SyntaxList body;
    // An item may have no commands, as in `a) ;;`, hence list() and not nonempty_list().
    if (!list(body)) return false;
    out.patterns.push_back(std::move(patterns));
    out.bodies.push_back(std::move(body));
    skip_blanks();
    if (at() == ';' && at(1) == ';') {
      // Steps over `;;&` or `;;`. Which terminator ended an item is not kept in the tree, so a
      // reader cannot tell from it whether matching goes on.
      i_ += at(2) == '&' ? 3 : 2;
      continue;
    }
    if (at() == ';' && at(1) == '&') {
      i_ += 2;
      continue;
    }
    // The last item may end without its `;;`.
    skip_linebreaks();
    if (keyword() != "esac") return false;
  }
}

bool ShellParser::conditional(SyntaxCommand& out) {
  out.kind = SyntaxCommand::Kind::Conditional;
  i_ += 2;
  for (;;) {
    skip_blanks();
    while (at() == '\n') {
      newline();
      skip_blanks();
    }
    if (end()) return false;
    // `]]` closes only as a whole word; `]]x` is read as an operand.
    if (at() == ']' && at(1) == ']' && (i_ + 2 >= s_.size() || meta(at(2)))) {
      i_ += 2;
      return trailing_redirects(out);
    }
    SyntaxWord w;
    if ((at() == '&' && at(1) == '&') || (at() == '|' && at(1) == '|')) {
      // `&&` and `||` do not split commands in here; each is kept as a word of its own, so `[[ -f
      // a && -f b ]]` has five words.
      w.parts.emplace_back().text = std::string(s_.substr(i_, 2));
      i_ += 2;
    } else if (!word(w, WordMode::Conditional)) {
      return false;
    }
    out.words.push_back(std::move(w));
  }
}

bool ShellParser::function(SyntaxCommand& out, std::string name) {
  notes_.strict = false;
  out.kind = SyntaxCommand::Kind::Function;
  out.name = std::move(name);
  skip_linebreaks();
  const std::string_view kw = keyword();
  const bool compound_body = at() == '(' || kw == "{" || kw == "if" || kw == "for" || kw == "while" ||
                             kw == "until" || kw == "case" || kw == "select" || kw == "[[";
  // Tested ahead of command(), which would accept a simple command too: `f() ls` is an error in
  // bash.
  if (!compound_body) return false;
  SyntaxCommand body;
  if (!command(body)) return false;
  SyntaxItem item;
  item.pipeline.commands.push_back(std::move(body));
  out.bodies.emplace_back().items.push_back(std::move(item));
  return trailing_redirects(out);
}

bool ShellParser::trailing_redirects(SyntaxCommand& out) {
  for (;;) {
    skip_blanks();
    if (!redirect_here()) return true;
    if (!redirect(out)) return false;
  }
}

// --- simple commands

// NAME=value, NAME+=value, NAME[subscript]=value with NAME written plainly.
bool ShellParser::assignment(std::string_view raw, SyntaxAssignment& out) {
  // raw is the source of a word already read. A false result sends simple() on to treat that word
  // as a command name or a function name, so out may be left half filled.
  if (raw.empty() || !shell_name_start(raw[0])) return false;
  std::size_t i = 1;
  while (i < raw.size() && shell_name_char(raw[i])) ++i;
  out.name = std::string(raw.substr(0, i));
  if (i < raw.size() && raw[i] == '[') {
    // The subscript runs to its `]`; bash evaluates it, substitutions too.
    int depth = 0;
    std::size_t j = i;
    for (; j < raw.size(); ++j) {
      // Counts nested brackets: in `a[b[1]]=2` the depth goes 1, 2, 1, 0 and the subscript is
      // `b[1]`.
      if (raw[j] == '[') ++depth;
      if (raw[j] == ']' && --depth == 0) break;
    }
    if (j >= raw.size()) return false;
    SyntaxWord sub;
    // Starts one level deeper than this parser, so nesting through subscripts counts towards the
    // same depth.
    ShellParser inner(raw.substr(i + 1, j - i - 1), notes_, depth_ + 1);
    if (!deeper() || !inner.expression(sub, "")) return false;
    out.subscript.push_back(std::move(sub));
    i = j + 1;
    notes_.strict = false;
  }
  if (i < raw.size() && raw[i] == '+') {
    out.append = true;
    notes_.strict = false;
    ++i;
  }
  if (i >= raw.size() || raw[i] != '=') return false;
  const std::string_view value = raw.substr(i + 1);
  if (!value.empty()) {
    // The value is parsed again from its own text, so that the tree holds its parts, such as the
    // substitution in `x=$(id)`, without the name. `x=` leaves the value without parts.
    ShellParser inner(value, notes_, depth_);
    if (!inner.word(out.value, WordMode::Command)) return false;
  }
  return true;
}

bool ShellParser::array_elements(SyntaxAssignment& a) {
  notes_.strict = false;
  a.array = true;
  ++i_;
  for (;;) {
    // Line breaks and comments may stand between the elements of an array.
    skip_linebreaks();
    if (end()) return false;
    if (at() == ')') {
      ++i_;
      return true;
    }
    SyntaxWord w;
    if (meta(at()) || !word(w, WordMode::Command)) return false;
    a.elements.push_back(std::move(w));
  }
}

bool ShellParser::simple(SyntaxCommand& out) {
  bool any = false;
  for (;;) {
    skip_blanks();
    if (end() || at() == '#') break;
    // Comes before the word reading below, or the `2` of `2>x` would be taken as an argument.
    if (redirect_here()) {
      if (!redirect(out)) return false;
      any = true;
      continue;
    }
    const std::size_t start = i_;
    SyntaxWord w;
    if ((at() == '<' || at() == '>') && at(1) == '(') {
      // A process substitution is a word of its own (its file name).
      if (!substitution(w, false, i_, at() == '<' ? "<" : ">")) return false;
      // Text that touches the closing parenthesis, as in `<(a)b`, belongs to the same word.
      if (!end() && !meta(at()) && !word(w, WordMode::Command)) return false;
      out.words.push_back(std::move(w));
      any = true;
      continue;
    }
    if (meta(at())) break;
    if (!word(w, WordMode::Command)) return false;
    const std::string_view raw = s_.substr(start, i_ - start);
    // Assignments count only in front of the first command word: in `a=1 env b=2`, `b=2` is an
    // argument of `env`.
    if (out.words.empty()) {
      SyntaxAssignment a;
      if (assignment(raw, a)) {
        // Reading a word stops at `(`, so `x=(a b)` arrives as `x=` with an empty value, and the
        // array is read from where i_ stands.
        if (a.value.parts.empty() && raw.ends_with('=') && at() == '(' && !array_elements(a)) return false;
        out.assignments.push_back(std::move(a));
        any = true;
        continue;
      }
      if (out.assignments.empty()) {
        // NAME ( ): a function definition.
        const std::size_t after = i_;
        skip_blanks();
        if (at() == '(') {
          ++i_;
          skip_blanks();
          if (at() == ')') {
            ++i_;
            return function(out, std::string(raw));
          }
          // A parenthesis after a command name that is not an empty pair is a syntax error in
          // bash.
          return false;
        }
        i_ = after;
      }
    }
    if (raw.ends_with('=') && at() == '(' && declares(out.words)) {
      // `declare NAME=(…)`: one word of the whole array, for the builtin.
      SyntaxAssignment a;
      if (!assignment(raw, a) || !array_elements(a)) return false;
      // `declare x=(a b)` ends up as the single word `x=(a b)`. The added parentheses and blanks
      // are marked quoted, so they count as plain text and not as places to split.
      w.parts.push_back(quoted_text("("));
      for (std::size_t k = 0; k < a.elements.size(); ++k) {
        if (k > 0) w.parts.push_back(quoted_text(" "));
        for (auto& p : a.elements[k].parts) w.parts.push_back(std::move(p));
      }
      w.parts.push_back(quoted_text(")"));
    }
    out.words.push_back(std::move(w));
    any = true;
  }
  if (!any) return false;
  // A command of redirections alone, such as `>x`, parses but is outside the subset.
  if (out.words.empty() && out.assignments.empty()) notes_.strict = false;
  return true;
}

// --- redirections

bool ShellParser::redirect_here() const {
  // Looks ahead without moving. A number or `{name}` counts only when it touches the operator:
  // `2>x` is a redirection of 2, while in `2 >x` the `2` is a word.
  std::size_t j = i_;
  while (j < s_.size() && shell_digit(s_[j])) ++j;
  if (j == i_ && j < s_.size() && s_[j] == '{') {
    std::size_t k = j + 1;
    while (k < s_.size() && shell_name_char(s_[k])) ++k;
    if (k > j + 1 && k < s_.size() && s_[k] == '}') j = k + 1;
  }
  if (j >= s_.size()) return false;
  const char c = s_[j];
  // Without a number in front, `<(` and `>(` are process substitutions, which simple() reads as
  // words.
  if (c == '<' || c == '>') return !(j == i_ && j + 1 < s_.size() && s_[j + 1] == '(');
  return j == i_ && c == '&' && j + 1 < s_.size() && s_[j + 1] == '>';
}

bool ShellParser::redirect(SyntaxCommand& out) {
  SyntaxRedirect r;
  const std::size_t start = i_;
  while (shell_digit(at())) ++i_;
  if (i_ > start) {
    // Nine digits at most, so std::stoi cannot overflow: 999999999 still fits a 32-bit int.
    if (i_ - start > 9) return false;
    r.fd = std::stoi(std::string(s_.substr(start, i_ - start)));
  } else if (at() == '{') {
    r.fd_variable = true;
    notes_.strict = false;
    // Relies on redirect_here() having said yes, which proves that the closing brace is there.
    i_ = s_.find('}', i_) + 1;
  }
  using Op = SyntaxRedirect::Op;
  auto take = [&](std::string_view op) {
    if (!s_.substr(i_).starts_with(op)) return false;
    i_ += op.size();
    return true;
  };
  bool strip_tabs = false;
  // Longer operators are tried before their own beginnings. With `<<` first, `<<<x` would be read
  // as a here-document.
  if (take("<<<")) r.op = Op::HereString;
  else if (take("<<-")) r.op = Op::HereDoc, strip_tabs = true;
  else if (take("<<")) r.op = Op::HereDoc;
  else if (take("<>")) r.op = Op::ReadWrite;
  else if (take("<&")) r.op = Op::DupInput;
  else if (take("<")) r.op = Op::Input;
  else if (take("&>>")) r.op = Op::AppendBoth;
  else if (take("&>")) r.op = Op::OutputBoth;
  else if (take(">>")) r.op = Op::Append;
  else if (take(">|")) r.op = Op::Clobber;
  else if (take(">&")) r.op = Op::DupOutput;
  else if (take(">")) r.op = Op::Output;
  else return false;
  skip_blanks();
  if (r.op == Op::HereDoc) {
    notes_.strict = false;
    if (!here_document(r, strip_tabs)) return false;
    out.redirects.push_back(std::move(r));
    return true;
  }
  if (end() || meta(at()) || !word(r.target, WordMode::Command)) return false;
  // What the subset takes: a named input file, output thrown away, a copy
  // of a descriptor.
  const bool plain = literal(r.target);
  const std::string target = plain ? literal_text(r.target) : std::string();
  bool inside = false;
  switch (r.op) {
    case Op::Input:
      // bash opens a network connection for the /dev/tcp/ and /dev/udp/ names, so they are no
      // input files.
      inside = plain && r.fd < 0 && !target.starts_with("/dev/tcp/") && !target.starts_with("/dev/udp/");
      break;
    case Op::Output:
    case Op::Append:
    case Op::OutputBoth:
    case Op::AppendBoth:
      inside = plain && target == "/dev/null";
      break;
    case Op::DupOutput:
      // Takes `2>&1` and `2>&-`; `>&file` writes a file and falls outside.
      inside = plain && target.size() == 1 && (shell_digit(target[0]) || target[0] == '-');
      break;
    case Op::Clobber:
    case Op::ReadWrite:
    case Op::DupInput:
    case Op::HereDoc:
    case Op::HereString:
      break;
  }
  // The redirection is stored either way, so the full reading still sees it.
  if (!inside) notes_.strict = false;
  out.redirects.push_back(std::move(r));
  return true;
}

// The body begins after the line the operator stands on (or after the body
// of an earlier here-document of that line) and runs to the delimiter line;
// a missing delimiter ends it at the end of the text, as bash does.
bool ShellParser::here_document(SyntaxRedirect& r, bool strip_tabs) {
  const std::size_t start = i_;
  SyntaxWord delimiter;
  if (end() || meta(at()) || !word(delimiter, WordMode::Command)) return false;
  const std::string_view raw = s_.substr(start, i_ - start);
  // A quote or backslash anywhere in the delimiter, as in `<<'E'` or `<<\E`, switches off
  // expansion in the body.
  r.literal_body = raw.find_first_of("'\"\\") != std::string_view::npos;
  std::string delim;
  // The delimiter is not expanded: `<<$X` waits for a line reading `$X`, so the source text is
  // used where a part has one.
  for (const auto& p : delimiter.parts) delim += p.source.empty() ? p.text : p.source;

  std::size_t body = resume_at_;
  // With no body waiting on this line, the line's end must be found first, passing over breaks
  // inside quotes. Otherwise, as for `B` in `cat <<A <<B`, the body starts at resume_at_, where
  // the previous one stopped.
  if (body_after_ == std::string_view::npos) {
    char quote = 0;
    std::size_t j = i_;
    for (; j < s_.size(); ++j) {
      const char c = s_[j];
      if (quote) {
        if (c == quote) quote = 0;
        else if (c == '\\' && quote == '"') ++j;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\') {
        ++j;
      } else if (c == '\n') {
        break;
      }
    }
    if (j >= s_.size()) {
      // No line follows the operator, so the body is empty; the quoted part marks it as an empty
      // string.
      r.target.parts.emplace_back().quoted = true;
      return true;
    }
    body_after_ = j;
    body = j + 1;
  }
  std::size_t line = body, body_end = s_.size(), resume = s_.size();
  while (line < s_.size()) {
    std::size_t eol = s_.find('\n', line);
    if (eol == std::string_view::npos) eol = s_.size();
    std::string_view text = s_.substr(line, eol - line);
    if (strip_tabs)
      while (text.starts_with('\t')) text.remove_prefix(1);
    // The line must equal the delimiter exactly, so a trailing blank keeps the body open.
    if (text == delim) {
      body_end = line;
      resume = eol < s_.size() ? eol + 1 : eol;
      break;
    }
    line = eol + 1;
  }
  // newline() jumps here once the operator's line is done, and a further here-document on that
  // line starts its body here.
  resume_at_ = resume;
  const std::string_view content = s_.substr(body, body_end > body ? body_end - body : 0);
  if (r.literal_body) {
    SyntaxPart p;
    p.quoted = true;
    p.text = std::string(content);
    r.target.parts.push_back(std::move(p));
    return true;
  }
  // Expansions, backquotes and backslashes before $ ` \ and line breaks
  // work in the body as in double quotes.
  if (!deeper()) return false;
  // The inner parser sees just the body, so an unclosed `$(` in it cannot swallow the commands
  // that follow.
  ShellParser inner(content, notes_, depth_ + 1);
  while (!inner.end()) {
    const char c = inner.s_[inner.i_];
    if (c == '$') {
      if (!inner.dollar(r.target, true)) return false;
    } else if (c == '`') {
      if (!inner.backquote(r.target, true)) return false;
    } else if (c == '\\' && std::string_view("$`\\\n").find(inner.at(1)) != std::string_view::npos &&
               inner.at(1) != '\0') {
      // `\$` becomes a plain `$`; a backslash before a line break vanishes together with the
      // break.
      if (inner.at(1) != '\n') r.target.parts.emplace_back().text = std::string(1, inner.at(1));
      inner.i_ += 2;
    } else {
      SyntaxPart p;
      p.quoted = true;
      p.text = std::string(1, c);
      // Joins ordinary characters into the text part before them, so a run of text does not become
      // one part per byte. Quotes come through here too, since they have no meaning in a body.
      if (!r.target.parts.empty() && r.target.parts.back().kind == SyntaxPart::Kind::Text)
        r.target.parts.back().text += c;
      else
        r.target.parts.push_back(std::move(p));
      ++inner.i_;
    }
  }
  return true;
}

// --- the reading and its subset

namespace {

// Converts a word to the subset's form; none means it holds something the subset does not have,
// and the caller then gives up the whole line.
std::optional<ShellWord> strict_word(const SyntaxWord& w) {
  ShellWord out;
  for (const auto& p : w.parts) {
    ShellPart q;
    q.quoted = p.quoted;
    q.text = p.text;
    switch (p.kind) {
      case SyntaxPart::Kind::Text:
        q.kind = ShellPart::Kind::Text;
        // Neighbouring text is merged only when its quoting agrees, so `a"b"c` keeps three parts
        // and readers can still tell what was quoted.
        if (!out.parts.empty() && out.parts.back().kind == ShellPart::Kind::Text && out.parts.back().quoted == p.quoted) {
          out.parts.back().text += p.text;
          continue;
        }
        break;
      case SyntaxPart::Kind::Variable:
        q.kind = ShellPart::Kind::Variable;
        break;
      case SyntaxPart::Kind::Special:
        // `$?` is the one special parameter let through, and it is passed on as a variable.
        if (p.text != "?") return std::nullopt;
        q.kind = ShellPart::Kind::Variable;
        break;
      case SyntaxPart::Kind::Glob:
        if (p.text != "*" && p.text != "?") return std::nullopt;
        q.kind = ShellPart::Kind::Glob;
        break;
      case SyntaxPart::Kind::Home:
        // A bare `~` passes; text kept with it, such as the name in `~name`, does not.
        if (!p.text.empty()) return std::nullopt;
        q.kind = ShellPart::Kind::Home;
        q.text.clear();
        break;
      case SyntaxPart::Kind::Brace:
      case SyntaxPart::Kind::Substitution:
      case SyntaxPart::Kind::Arithmetic:
      case SyntaxPart::Kind::Opaque:
        return std::nullopt;
    }
    out.parts.push_back(std::move(q));
  }
  return out;
}

}  // namespace

ShellParse guard_parse_shell(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n')) line.remove_suffix(1);
  ShellParse r;
  ParseNotes notes;
  // These checks read the raw line, because history expansion and the line editor act before any
  // parsing. From here on the parser can clear the flag but not set it.
  notes.strict = !line.empty() && plain_bytes(line) && no_history_expansion(line);
  if (line.starts_with('^')) notes.history = notes.history_builds = true;
  ShellParser parser(line, notes, 0);
  r.complete = parser.whole(r.line);
  // After a failure r.line still holds the items read before it, so complete has to be checked
  // before the tree is taken for the whole line.
  r.strict = r.complete && notes.strict && !r.line.items.empty();
  r.history = notes.history;
  r.history_builds = notes.history_builds;
  r.too_deep = notes.too_deep;
  return r;
}

std::optional<std::vector<ShellCommand>> guard_read_shell(std::string_view line) {
  return guard_read_shell(guard_parse_shell(line));
}

// Flattens items and pipelines into one list in which each command's join tells how it follows the
// one before: in `a | b && c`, `b` has Pipe and `c` has And. One piece outside the subset gives
// none for the whole line, never a shortened list.
std::optional<std::vector<ShellCommand>> guard_read_shell(const ShellParse& parse) {
  if (!parse.strict) return std::nullopt;
  std::vector<ShellCommand> out;
  for (const auto& item : parse.line.items) {
    for (std::size_t k = 0; k < item.pipeline.commands.size(); ++k) {
      const SyntaxCommand& c = item.pipeline.commands[k];
      if (c.kind != SyntaxCommand::Kind::Simple) return std::nullopt;
      ShellCommand cmd;
      if (k > 0) cmd.join = ShellJoin::Pipe;
      else if (item.join == SyntaxJoin::And) cmd.join = ShellJoin::And;
      else if (item.join == SyntaxJoin::Or) cmd.join = ShellJoin::Or;
      else if (item.join != SyntaxJoin::First) cmd.join = ShellJoin::Then;
      for (const auto& a : c.assignments) {
        auto value = strict_word(a.value);
        if (!value) return std::nullopt;
        // Name and value are enough: a subscript, `+=` or an array has already cleared strict.
        cmd.assignments.push_back({a.name, std::move(*value)});
      }
      for (const auto& w : c.words) {
        auto word = strict_word(w);
        if (!word) return std::nullopt;
        cmd.words.push_back(std::move(*word));
      }
      for (const auto& r : c.redirects) {
        // The other redirections a strict line can have go to /dev/null or copy or close a
        // descriptor, so they name no file worth passing on.
        if (r.op != SyntaxRedirect::Op::Input) continue;
        auto target = strict_word(r.target);
        if (!target) return std::nullopt;
        cmd.inputs.push_back(std::move(*target));
      }
      out.push_back(std::move(cmd));
    }
  }
  return out;
}

bool ShellWord::literal() const {
  for (const auto& p : parts)
    if (p.kind != ShellPart::Kind::Text) return false;
  return true;
}

// Stops at the first part that is not text: `/etc/$X` gives `/etc/`. The result is the full word
// only when literal() is true.
std::string ShellWord::text() const {
  std::string out;
  for (const auto& p : parts) {
    if (p.kind != ShellPart::Kind::Text) break;
    out += p.text;
  }
  return out;
}

}  // namespace pelorix::ai

// The words of the one reading: quotes, escapes, `$'…'`, every `$` form,
// backquotes, globs, braces and the tilde, each read as bash reads it. A
// construct the strict subset leaves out is still read (its commands run
// too); it only clears the subset's note.
#include <string>

#include "ai/guard/guard_shell_parser.hpp"
#include "ai/guard/shell_chars.hpp"
#include "base/utf8.hpp"

namespace pelorix::ai {
namespace {

// Merging needs a Text part with the same two flags. Characters added one at a time therefore
// gather in one part, while `a'b'c` gives three: plain a, quoted b, plain c. Empty text still
// makes a part when there is nothing to merge with.
void add_text(SyntaxWord& w, std::string_view text, bool quoted, bool expanded = false) {
  if (!w.parts.empty()) {
    SyntaxPart& last = w.parts.back();
    if (last.kind == SyntaxPart::Kind::Text && last.quoted == quoted && last.expanded == expanded) {
      last.text.append(text);
      return;
    }
  }
  SyntaxPart p;
  p.quoted = quoted;
  p.expanded = expanded;
  p.text = std::string(text);
  w.parts.push_back(std::move(p));
}

SyntaxPart part(SyntaxPart::Kind kind, bool quoted, std::string text, std::string source = {}) {
  SyntaxPart p;
  p.kind = kind;
  p.quoted = quoted;
  p.text = std::move(text);
  p.source = std::move(source);
  return p;
}

// The -1 for any other character is what ends a run of digits in ansi_c.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes one character only, so `$12` is the parameter 1 followed by the text 2, and `${12}` does
// not pass as a plain form in parameter().
bool special_parameter(char c) {
  return shell_digit(c) || std::string_view("?#@*$!-").find(c) != std::string_view::npos;
}

// Whether the word that begins at `s` is written NAME=…: bash then expands
// a tilde after its `=` and after each `:`, as in an assignment.
bool assignment_like(std::string_view s) {
  if (s.empty() || !shell_name_start(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && shell_name_char(s[i])) ++i;
  return i < s.size() && s[i] == '=';
}

}  // namespace

// The characters that end an unquoted word; tilde, bracket and history_at use the same set so that
// their look-ahead stays within the word.
bool ShellParser::meta(char c) { return blank(c) || std::string_view("|&;()<>\n").find(c) != std::string_view::npos; }

// Only tests whether one more level fits. The caller must raise depth_ itself and lower it again,
// or hand depth_ + 1 to a new parser. The too_deep note tells this refusal apart from a failed
// reading.
bool ShellParser::deeper() {
  if (depth_ + 1 <= kMaxShellDepth) return true;
  notes_.too_deep = true;
  return false;
}

// Appends the parts of one word and leaves i_ on the character that ended it. False means an
// unclosed construct, a nesting limit or no character taken; after a failure `w` may hold parts
// already read. Each case must move i_ forward or return, as the loop itself never steps.
bool ShellParser::word(SyntaxWord& w, WordMode mode) {
  const std::size_t start = i_;
  const bool assigns = assignment_like(s_.substr(i_));
  if (at() == '~') tilde(w);
  // Counts the open braces of this word, so `,` and `}` are brace syntax only after a `{`: `a,b`
  // is plain text, while `{a,b}` gives Brace, Text, Brace, Text, Brace. The braces of `${…}` never
  // count here, because dollar() takes them whole.
  int braces = 0;
  while (!end()) {
    const char c = s_[i_];
    if (mode == WordMode::Command && meta(c)) break;
    // Here a single `|` or `&` and parentheses stay in the word, so `^(a|b)$` is read as one word
    // where Command mode would stop at the `(`.
    if (mode == WordMode::Conditional) {
      if (blank(c) || c == '\n' || c == ';') break;
      if ((c == '&' && at(1) == '&') || (c == '|' && at(1) == '|')) break;
    }
    switch (c) {
      case '\'': {
        auto close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return false;
        // A quoted line break is a continuation prompt where a tab runs it.
        if (s_.substr(i_, close - i_).find('\n') != std::string_view::npos) notes_.strict = false;
        add_text(w, s_.substr(i_ + 1, close - i_ - 1), true);
        // An empty pair still makes a word (`''`).
        if (close == i_ + 1 && (w.parts.empty() || !w.parts.back().quoted)) add_text(w, "", true);
        i_ = close + 1;
        break;
      }
      case '"':
        if (!double_quoted(w, false)) return false;
        break;
      case '\\':
        if (at(1) == '\n') {  // a line continuation
          notes_.strict = false;
          // Both characters vanish and the word goes on, so an `a` before the break and a `b`
          // after it end up in one text part, `ab`.
          i_ += 2;
        } else if (i_ + 1 >= s_.size()) {
          notes_.strict = false;
          add_text(w, "\\", false);
          ++i_;
        } else {
          // `\!` keeps history expansion away; one byte of a longer
          // character is escaped, the rest follows as text.
          add_text(w, s_.substr(i_ + 1, 1), true);
          i_ += 2;
        }
        break;
      case '$':
        if (!dollar(w, false)) return false;
        break;
      case '`':
        if (!backquote(w, false)) return false;
        break;
      case '*':
      case '?':
      case '+':
      case '@':
      case '!':
        // This must be tested before the single characters are handled: `(` is a meta character,
        // and in Command mode the next round would end the word in front of it.
        if (at(1) == '(') {
          if (!extended_pattern(w)) return false;
          break;
        }
        // history_at only looks ahead and sets notes; the `!` is still added as text below.
        if (c == '!') history_at(false);
        if (c == '*' || c == '?') {
          w.parts.push_back(part(SyntaxPart::Kind::Glob, false, std::string(1, c)));
        } else {
          add_text(w, std::string_view(&s_[i_], 1), false);
        }
        ++i_;
        break;
      case '[':
        bracket(w, i_ == start);
        break;
      case '{':
        notes_.strict = false;
        w.parts.push_back(part(SyntaxPart::Kind::Brace, false, "{"));
        ++braces;
        ++i_;
        break;
      case '}':
        notes_.strict = false;
        if (braces > 0) {
          w.parts.push_back(part(SyntaxPart::Kind::Brace, false, "}"));
          --braces;
        } else {
          add_text(w, "}", false);
        }
        ++i_;
        break;
      case ',':
        if (braces > 0) w.parts.push_back(part(SyntaxPart::Kind::Brace, false, ","));
        else add_text(w, ",", false);
        ++i_;
        break;
      case '~':
        // In `PATH=~/bin:~/x` both tildes become Home parts, one after `=` and one after `:`. In
        // `x=a~` the character before is `a`, so the tilde stays text.
        if (assigns && i_ > start && (s_[i_ - 1] == '=' || s_[i_ - 1] == ':')) {
          notes_.strict = false;
          tilde(w);
        } else {
          add_text(w, "~", false);
          ++i_;
        }
        break;
      default:
        add_text(w, std::string_view(&s_[i_], 1), false);
        ++i_;
    }
  }
  return i_ > start;
}

// Expects i_ on the opening quote and leaves it after the closing one. `expanded` marks the
// literal text of `$"…"`; parts made by dollar() and backquote() do not receive it.
bool ShellParser::double_quoted(SyntaxWord& w, bool expanded) {
  ++i_;
  bool any = false;
  for (;;) {
    if (end()) return false;
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      break;
    }
    any = true;
    // Inside double quotes a backslash goes away only before `$`, a backquote, `"`, another
    // backslash or a line break. So `"\$"` is a literal `$`, while `"\n"` keeps both of its
    // characters.
    if (c == '\\') {
      const char n = at(1);
      if (i_ + 1 >= s_.size()) return false;
      if (n == '\n') {
        notes_.strict = false;
      } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
        add_text(w, std::string_view(&s_[i_ + 1], 1), true, expanded);
      } else {
        add_text(w, s_.substr(i_, 2), true, expanded);
      }
      i_ += 2;
    } else if (c == '$') {
      if (!dollar(w, true)) return false;
    } else if (c == '`') {
      if (!backquote(w, true)) return false;
    } else {
      if (c == '\n') notes_.strict = false;
      if (c == '!') history_at(true);
      add_text(w, std::string_view(&s_[i_], 1), true, expanded);
      ++i_;
    }
  }
  // Without this part `""` would leave no trace in the word, and an empty argument would be lost.
  if (!any) add_text(w, "", true, expanded);
  return true;
}

// Chooses the form by the character after `$`. Only `$NAME` and `$?` leave the strict note as it
// was. Within double quotes `$'` and `$"` are no forms of their own: in `"a$"` the dollar is text
// and the quote is left for the caller to close on.
bool ShellParser::dollar(SyntaxWord& w, bool quoted) {
  const std::size_t start = i_;
  const char n = at(1);
  if (n == '(') {
    if (at(2) == '(') {
      if (arithmetic(w, quoted, start, ')')) return true;
      // The arithmetic attempt has moved i_, so it must go back before the same text is read again
      // as `$(` with a subshell inside, as in `$((a) b)`.
      i_ = start;
    }
    return substitution(w, quoted, start, "$");
  }
  if (n == '[') return arithmetic(w, quoted, start, ']');
  if (n == '{') return parameter(w, quoted, start);
  if (n == '\'' && !quoted) return ansi_c(w);
  if (n == '"' && !quoted) {
    notes_.strict = false;
    ++i_;
    return double_quoted(w, true);
  }
  if (shell_name_start(n)) {
    std::size_t j = i_ + 1;
    while (j < s_.size() && shell_name_char(s_[j])) ++j;
    const std::string name(s_.substr(i_ + 1, j - i_ - 1));
    w.parts.push_back(part(SyntaxPart::Kind::Variable, quoted, name, "$" + name));
    i_ = j;
    return true;
  }
  if (special_parameter(n)) {
    if (n != '?') notes_.strict = false;
    w.parts.push_back(part(SyntaxPart::Kind::Special, quoted, std::string(1, n), std::string(s_.substr(i_, 2))));
    i_ += 2;
    return true;
  }
  // A lone `$` is itself.
  notes_.strict = false;
  add_text(w, "$", quoted);
  ++i_;
  return true;
}

bool ShellParser::parameter(SyntaxWord& w, bool quoted, std::size_t start) {
  notes_.strict = false;
  i_ += 2;
  // ${NAME} and ${?}: the plain forms.
  std::size_t j = i_;
  if (shell_name_start(at())) {
    while (j < s_.size() && shell_name_char(s_[j])) ++j;
  } else if (special_parameter(at())) {
    ++j;
  }
  // Only a name that runs right up to `}` is plain. In `${a:-b}` j stops at the `:`, and since i_
  // has not moved, expression() reads again from the name.
  if (j > i_ && j < s_.size() && s_[j] == '}') {
    const std::string name(s_.substr(i_, j - i_));
    const auto kind = shell_name_start(name[0]) ? SyntaxPart::Kind::Variable : SyntaxPart::Kind::Special;
    w.parts.push_back(part(kind, quoted, name, std::string(s_.substr(start, j + 1 - start))));
    i_ = j + 1;
    return true;
  }
  // Any operator form: its words may substitute commands; its value stays
  // unknown.
  SyntaxWord inside;
  if (!expression(inside, "}")) return false;
  // The text is just the leading name or parameter, the source the whole form: `${x:-$(id)}` gives
  // the text `x`, and the list holding `id` is moved over from `inside`, whose other parts are
  // dropped.
  SyntaxPart p = part(SyntaxPart::Kind::Opaque, quoted, std::string(s_.substr(start + 2, j - start - 2)),
                      std::string(s_.substr(start, i_ - start)));
  for (auto& q : inside.parts)
    for (auto& l : q.lists) p.lists.push_back(std::move(l));
  w.parts.push_back(std::move(p));
  return true;
}

// `kind` becomes the text of the part. The opener is two characters long, hence start + 2, and
// list() has to stop exactly on the closing `)` for the reading to count.
bool ShellParser::substitution(SyntaxWord& w, bool quoted, std::size_t start, std::string_view kind) {
  notes_.strict = false;
  if (!deeper()) return false;
  i_ = start + 2;
  SyntaxList inside;
  ++depth_;
  const bool ok = list(inside);
  --depth_;
  if (!ok || at() != ')') return false;
  ++i_;
  SyntaxPart p = part(SyntaxPart::Kind::Substitution, quoted, std::string(kind), std::string(s_.substr(start, i_ - start)));
  p.lists.push_back(std::move(inside));
  w.parts.push_back(std::move(p));
  return true;
}

// $((…)) and $[…]: the expression is read for what it substitutes; a
// `$((` that does not end in `))` is a substitution of a subshell.
bool ShellParser::arithmetic(SyntaxWord& w, bool quoted, std::size_t start, char closer) {
  notes_.strict = false;
  i_ = start + (closer == ')' ? 3 : 2);
  SyntaxWord inside;
  if (!expression(inside, closer == ')' ? "))" : "]")) return false;
  SyntaxPart p = part(SyntaxPart::Kind::Arithmetic, quoted, "", std::string(s_.substr(start, i_ - start)));
  for (auto& q : inside.parts)
    for (auto& l : q.lists) p.lists.push_back(std::move(l));
  w.parts.push_back(std::move(p));
  return true;
}

// Keeps depth_ balanced around expression_inside, which returns from many places.
bool ShellParser::expression(SyntaxWord& w, std::string_view closer) {
  if (!deeper()) return false;
  ++depth_;
  const bool ok = expression_inside(w, closer);
  --depth_;
  return ok;
}

bool ShellParser::expression_inside(SyntaxWord& w, std::string_view closer) {
  int parens = 0, braces = 0;
  while (!end()) {
    const char c = s_[i_];
    // The closer counts only outside nested pairs. In `$((1+(2)))` the first `)` closes the inner
    // pair, and only the last two end the expression. An empty closer means reading to the end of
    // the text.
    if (!closer.empty() && parens == 0 && braces == 0 && s_.substr(i_).starts_with(closer)) {
      i_ += closer.size();
      return true;
    }
    // `$((a) b)`: a parenthesis closed where the closer must stand.
    if (c == ')' && parens == 0 && closer == "))") return false;
    if (c == '(') ++parens;
    else if (c == ')') --parens;
    else if (c == '{' && closer == "}") ++braces;
    else if (c == '}' && braces > 0) --braces;
    if (c == '$') {
      if (!dollar(w, true)) return false;
    } else if (c == '`') {
      if (!backquote(w, true)) return false;
    } else if (c == '"') {
      if (!double_quoted(w, false)) return false;
    } else if (c == '\'' && closer == "}") {
      auto close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return false;
      add_text(w, s_.substr(i_ + 1, close - i_ - 1), true);
      i_ = close + 1;
    } else if (c == '\\' && i_ + 1 < s_.size()) {
      add_text(w, s_.substr(i_ + 1, 1), true);
      i_ += 2;
    } else {
      add_text(w, std::string_view(&s_[i_], 1), false);
      ++i_;
    }
  }
  return closer.empty();
}

// The new parser starts one level deeper, so backquotes within backquotes run into the same limit
// as nested `$(…)`.
bool ShellParser::nested(SyntaxList& out, std::string_view text) {
  if (!deeper()) return false;
  ShellParser inner(text, notes_, depth_ + 1);
  return inner.whole(out);
}

// `…`: backslashes before `, $ and \ (and " inside double quotes) are
// taken away, and what is left is read as a line of its own.
bool ShellParser::backquote(SyntaxWord& w, bool quoted) {
  notes_.strict = false;
  const std::size_t start = i_++;
  std::string inside;
  for (;;) {
    if (end()) return false;
    const char c = s_[i_];
    if (c == '`') {
      ++i_;
      break;
    }
    if (c == '\\' && i_ + 1 < s_.size() &&
        (s_[i_ + 1] == '`' || s_[i_ + 1] == '$' || s_[i_ + 1] == '\\' || (quoted && s_[i_ + 1] == '"'))) {
      // Dropping one layer of backslashes turns an inner escaped backquote into a real one, which
      // nested() then reads as a substitution of its own. The source of the part keeps the
      // backslashes as written.
      inside.push_back(s_[i_ + 1]);
      i_ += 2;
      continue;
    }
    inside.push_back(c);
    ++i_;
  }
  SyntaxList list;
  if (!nested(list, inside)) return false;
  SyntaxPart p = part(SyntaxPart::Kind::Substitution, quoted, "$", std::string(s_.substr(start, i_ - start)));
  p.lists.push_back(std::move(list));
  w.parts.push_back(std::move(p));
  return true;
}

// $'…' with bash's escapes decoded.
bool ShellParser::ansi_c(SyntaxWord& w) {
  notes_.strict = false;
  i_ += 2;
  std::string out;
  for (;;) {
    if (end()) return false;
    const char c = s_[i_++];
    if (c == '\'') break;
    if (c != '\\' || end()) {
      out.push_back(c);
      continue;
    }
    const char e = s_[i_++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'e': case 'E': out.push_back('\x1b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': case '\'': case '"': case '?': out.push_back(e); break;
      case 'c':
        // Keeps the low five bits: `\cA` is 0x41 & 0x1f, which is 1.
        if (!end()) out.push_back(static_cast<char>(s_[i_++] & 0x1f));
        break;
      case 'x': case 'u': case 'U': {
        const std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        std::size_t n = 0;
        // The digit limit decides where text resumes: `\x414` is the byte 0x41 followed by the
        // character 4. Eight digits still fit the 32 bits of `v`.
        for (; n < max && !end() && hex_value(s_[i_]) >= 0; ++n) v = v * 16 + hex_value(s_[i_++]);
        if (n == 0) {
          out.push_back('\\');
          out.push_back(e);
        } else if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          append_utf8(out, v > 0x10FFFF ? 0xFFFD : v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = e - '0';
          // At most three octal digits: `\101` is 64 + 1 = 65, the letter A. `\777` is 511, and
          // the mask below cuts it to 255.
          for (int n = 1; n < 3 && !end() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) v = v * 8 + (s_[i_++] - '0');
          out.push_back(static_cast<char>(v & 0xff));
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  // A NUL ends the text, as it ends a C string.
  if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  add_text(w, out, true, true);
  return true;
}

// At `~`: the tilde prefix runs to the first `/` or the end of the word;
// quoted characters in it leave the tilde as it is.
void ShellParser::tilde(SyntaxWord& w) {
  std::size_t j = i_ + 1;
  // A `:` ends the prefix as well, so `P=~:~bob` gives two Home parts, the first with an empty
  // prefix and the second with `bob`.
  while (j < s_.size() && s_[j] != '/' && s_[j] != ':' && !meta(s_[j])) {
    const char c = s_[j];
    if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`' || c == '*' || c == '?' || c == '[' ||
        c == '{' || c == '}') {
      add_text(w, "~", false);
      // Only the tilde is taken; word() reads the characters after it with their usual meaning.
      ++i_;
      return;
    }
    ++j;
  }
  std::string prefix(s_.substr(i_ + 1, j - i_ - 1));
  if (!prefix.empty()) notes_.strict = false;
  w.parts.push_back(part(SyntaxPart::Kind::Home, false, prefix, "~" + prefix));
  i_ = j;
}

// ?(…), *(…), +(…), @(…), !(…): a pattern of its own, read to its close.
bool ShellParser::extended_pattern(SyntaxWord& w) {
  notes_.strict = false;
  const std::size_t start = i_;
  int depth = 0;
  // The first step lands on the `(`, which brings depth to 1; inner pairs raise it further, so
  // only the matching `)` ends the pattern.
  for (i_ += 1; !end(); ++i_) {
    const char c = s_[i_];
    if (c == '\\') {
      // Together with the loop's own step this passes over the escaped character, so `\)` does not
      // close the pattern.
      ++i_;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) {
      ++i_;
      w.parts.push_back(part(SyntaxPart::Kind::Glob, false, std::string(s_.substr(start, i_ - start))));
      return true;
    }
    if (c == '\n') return false;
  }
  return false;
}

// `[`: a bracket expression when its `]` closes it within the word, else
// the character itself. Only a lone `[` word is inside the subset.
void ShellParser::bracket(SyntaxWord& w, bool word_start) {
  std::size_t j = i_ + 1;
  if (j < s_.size() && (s_[j] == '!' || s_[j] == '^')) ++j;
  // A `]` directly after `[`, `[!` or `[^` is a member and not the end, so `[]a]` is one pattern.
  if (j < s_.size() && s_[j] == ']') ++j;
  while (j < s_.size() && s_[j] != ']' && !meta(s_[j]) && s_[j] != '\'' && s_[j] != '"' && s_[j] != '\\' &&
         s_[j] != '$' && s_[j] != '`')
    ++j;
  const bool lone = word_start && (i_ + 1 >= s_.size() || meta(s_[i_ + 1]));
  if (!lone) notes_.strict = false;
  if (j < s_.size() && s_[j] == ']') {
    w.parts.push_back(part(SyntaxPart::Kind::Glob, false, std::string(s_.substr(i_, j + 1 - i_))));
    i_ = j + 1;
    return;
  }
  add_text(w, "[", false);
  ++i_;
}

// At an unquoted or double-quoted `!`: an interactive shell expands it
// unless a blank, `=`, `(` or the end follows (or the closing quote).
void ShellParser::history_at(bool in_double_quotes) {
  const char n = at(1);
  if (n == '\0' || blank(n) || n == '\n' || n == '=' || n == '(' || (in_double_quotes && n == '"')) return;
  notes_.history = true;
  notes_.strict = false;
  if (std::string_view("$^*#{").find(n) != std::string_view::npos) {
    notes_.history_builds = true;
    return;
  }
  // The event (`!!`, `!N`, `!-N`, `!text`, `!?text?`), then a designator
  // or modifier after `:`.
  std::size_t j = i_ + 1;
  if (s_[j] == '!') {
    ++j;
  } else if (s_[j] == '?') {
    auto close = s_.find('?', j + 1);
    j = close == std::string_view::npos ? s_.size() : close + 1;
  } else {
    while (j < s_.size() && !meta(s_[j]) && s_[j] != ':' && s_[j] != '"' && s_[j] != '\'') ++j;
  }
  if (j < s_.size() && s_[j] == ':') notes_.history_builds = true;
}

}  // namespace pelorix::ai

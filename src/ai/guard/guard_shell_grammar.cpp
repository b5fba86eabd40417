// The strict reader: one pass over the line, refusing at the first
// character whose meaning in bash it does not model exactly.
#include "ai/guard/guard_shell_grammar.hpp"
#include "ai/guard/shell_chars.hpp"

#include "base/utf8.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kReservedWords[] = {"if",   "then",  "else", "elif",   "fi", "case", "esac",
                                               "for",  "select", "while", "until", "do", "done", "in",
                                               "function", "time", "coproc", "{", "}", "[[", "]]"};

bool is_meta(char c) { return shell_blank(c) || std::string_view("|&;<>()\n").find(c) != std::string_view::npos; }

// Control characters (C0, DEL and C1) and malformed UTF-8 mean something
// to the terminal or to the line editor before bash reads the line.
bool plain_bytes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return utf8_valid(s);
}

// History expansion runs on the raw line before bash parses it; only single
// quotes stop it. Without backslashes in the line, its quote tracking and
// the parser's agree, so a `!` inside single quotes is then only text.
bool no_history_expansion(std::string_view s) {
  if (s.starts_with('^')) return false;
  const bool escapes = s.find('\\') != std::string_view::npos;
  bool single = false, dbl = false;
  for (char c : s) {
    if (c == '!' && (!single || escapes)) return false;
    if (c == '\'' && !dbl) single = !single;
    else if (c == '"' && !single) dbl = !dbl;
  }
  return true;
}

class GrammarReader {
 public:
  explicit GrammarReader(std::string_view s) : s_(s) {}

  std::optional<std::vector<ShellCommand>> run() {
    ShellJoin join = ShellJoin::First;
    for (;;) {
      skip_blanks();
      ShellCommand cmd;
      cmd.join = join;
      if (!command(cmd) || (cmd.words.empty() && cmd.assignments.empty())) return std::nullopt;
      out_.push_back(std::move(cmd));
      skip_blanks();
      if (i_ >= s_.size()) return std::move(out_);
      char c = s_[i_];
      if (c == '|' && at(1) == '|') join = ShellJoin::Or, i_ += 2;
      else if (c == '|' && at(1) != '&') join = ShellJoin::Pipe, ++i_;
      else if (c == '&' && at(1) == '&') join = ShellJoin::And, i_ += 2;
      else if (c == ';' && at(1) != ';' && at(1) != '&') join = ShellJoin::Then, ++i_;
      else if (c == '\n') join = ShellJoin::Then, ++i_;
      else return std::nullopt;
      // A line break may follow any operator, and lines may be empty.
      while (i_ < s_.size() && (shell_blank(s_[i_]) || s_[i_] == '\n')) ++i_;
      if (join == ShellJoin::Then && i_ >= s_.size()) return std::move(out_);
    }
  }

 private:
  char at(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void skip_blanks() {
    while (i_ < s_.size() && shell_blank(s_[i_])) ++i_;
  }

  // Words and redirections up to the next operator.
  bool command(ShellCommand& cmd) {
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) return true;
      char c = s_[i_];
      if (c == '<') {
        if (!input(cmd)) return false;
        continue;
      }
      if (c == '>' || (c == '&' && at(1) == '>')) {
        if (!output()) return false;
        continue;
      }
      if (is_meta(c)) return true;
      // A lone digit before `>` names the descriptor redirected.
      if (c >= '0' && c <= '9' && at(1) == '>') {
        ++i_;
        if (!output()) return false;
        continue;
      }
      if (c >= '0' && c <= '9' && at(1) == '<') return false;
      ShellWord w;
      const std::size_t start = i_;
      if (!word(w)) return false;
      std::string_view raw = s_.substr(start, i_ - start);
      if (cmd.words.empty() && assignment(raw, w, cmd)) continue;
      if (cmd.words.empty() && w.literal() && raw == w.text())
        for (auto r : kReservedWords)
          if (raw == r) return false;
      cmd.words.push_back(std::move(w));
    }
  }

  // NAME=value in front of the program: NAME unquoted and a valid name.
  bool assignment(std::string_view raw, ShellWord& w, ShellCommand& cmd) {
    auto eq = raw.find('=');
    if (eq == std::string_view::npos || eq == 0 || !shell_name_start(raw[0])) return false;
    for (std::size_t k = 0; k < eq; ++k)
      if (!shell_name_char(raw[k])) return false;
    const ShellPart& first = w.parts.front();
    if (first.kind != ShellPart::Kind::Text || first.quoted || first.text.size() <= eq) {
      // The name must be plain text in the first part; the reader keeps a
      // run of unquoted characters in one part, so this only happens when a
      // quote or escape stands inside the name, which bash does not take.
      return false;
    }
    ShellAssignment a;
    a.name = first.text.substr(0, eq);
    ShellWord value;
    if (first.text.size() > eq + 1) value.parts.push_back({ShellPart::Kind::Text, false, first.text.substr(eq + 1)});
    for (std::size_t k = 1; k < w.parts.size(); ++k) value.parts.push_back(std::move(w.parts[k]));
    a.value = std::move(value);
    cmd.assignments.push_back(std::move(a));
    return true;
  }

  void text(ShellWord& w, char c, bool quoted) {
    if (!w.parts.empty() && w.parts.back().kind == ShellPart::Kind::Text && w.parts.back().quoted == quoted) {
      w.parts.back().text.push_back(c);
      return;
    }
    w.parts.push_back({ShellPart::Kind::Text, quoted, std::string(1, c)});
  }

  // `$NAME` and `$?`, a number; every other use of `$` is outside the subset.
  bool variable(ShellWord& w, bool quoted) {
    ++i_;
    if (at(0) == '?') {
      ++i_;
      w.parts.push_back({ShellPart::Kind::Variable, quoted, "?"});
      return true;
    }
    if (!shell_name_start(at(0))) return false;
    std::size_t start = i_;
    while (i_ < s_.size() && shell_name_char(s_[i_])) ++i_;
    w.parts.push_back({ShellPart::Kind::Variable, quoted, std::string(s_.substr(start, i_ - start))});
    return true;
  }

  bool word(ShellWord& w) {
    const std::size_t start = i_;
    if (at(0) == '#') return false;
    if (at(0) == '~') {
      if (at(1) != '\0' && at(1) != '/' && !is_meta(at(1))) return false;
      w.parts.push_back({ShellPart::Kind::Home, false, ""});
      ++i_;
    }
    while (i_ < s_.size() && !is_meta(s_[i_])) {
      char c = s_[i_];
      switch (c) {
        case '\'': {
          auto close = s_.find('\'', i_ + 1);
          if (close == std::string_view::npos) return false;
          // A quoted line break is a continuation prompt where a tab runs it.
          if (s_.substr(i_, close - i_).find('\n') != std::string_view::npos) return false;
          // An empty pair still makes a word (`''`).
          w.parts.push_back({ShellPart::Kind::Text, true, std::string(s_.substr(i_ + 1, close - i_ - 1))});
          i_ = close + 1;
          break;
        }
        case '"':
          if (!double_quoted(w)) return false;
          break;
        case '\\':
          if (i_ + 1 >= s_.size() || s_[i_ + 1] == '\n') return false;  // a line continuation
          text(w, s_[i_ + 1], true);
          i_ += 2;
          break;
        case '$':
          if (!variable(w, false)) return false;
          break;
        case '*':
        case '?':
          w.parts.push_back({ShellPart::Kind::Glob, false, std::string(1, c)});
          ++i_;
          break;
        case '[':
          // Only a word that is a lone `[` is not a pattern.
          if (i_ != start || (at(1) != '\0' && !is_meta(at(1)))) return false;
          text(w, c, false);
          ++i_;
          break;
        case '`':
        case '{':
        case '}':
        case '~':
          return false;
        default:
          text(w, c, false);
          ++i_;
      }
    }
    if (w.parts.empty()) return false;
    // A Home part alone or before text is the home directory; an empty
    // quoted text left after it changes nothing.
    return true;
  }

  bool double_quoted(ShellWord& w) {
    ++i_;
    bool any = false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      any = true;
      if (c == '\n') return false;
      if (c == '\\') {
        char n = at(1);
        if (n == '\0') return false;
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          text(w, n, true);
        } else {
          text(w, '\\', true);
          text(w, n, true);
        }
        i_ += 2;
      } else if (c == '$') {
        if (!variable(w, true)) return false;
      } else if (c == '`') {
        return false;
      } else {
        text(w, c, true);
        ++i_;
      }
    }
    if (!any) w.parts.push_back({ShellPart::Kind::Text, true, ""});
    return true;
  }

  // `< FILE`: a named file that bash opens itself; /dev/tcp and /dev/udp
  // would open a connection instead.
  bool input(ShellCommand& cmd) {
    ++i_;
    if (at(0) == '<' || at(0) == '>' || at(0) == '&' || at(0) == '(') return false;
    skip_blanks();
    if (i_ >= s_.size() || is_meta(s_[i_])) return false;
    ShellWord target;
    if (!word(target) || !target.literal()) return false;
    std::string name = target.text();
    if (name.starts_with("/dev/tcp/") || name.starts_with("/dev/udp/")) return false;
    cmd.inputs.push_back(std::move(target));
    return true;
  }

  // At `>` or `&>`: only to /dev/null, or a copy of a descriptor (`>&2`).
  bool output() {
    bool both = false;
    if (at(0) == '&') {
      both = true;
      ++i_;
    }
    ++i_;  // the '>'
    if (at(0) == '>') ++i_;
    else if (at(0) == '|') return false;
    if (!both && at(0) == '&') {
      ++i_;
      skip_blanks();
      // One digit copies that descriptor, `-` closes the one redirected.
      const bool copy = (at(0) >= '0' && at(0) <= '9') || at(0) == '-';
      if (!copy || (at(1) != '\0' && !is_meta(at(1)))) return false;
      ++i_;
      return true;
    }
    skip_blanks();
    if (i_ >= s_.size() || is_meta(s_[i_])) return false;
    ShellWord target;
    return word(target) && target.literal() && target.text() == "/dev/null";
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<ShellCommand> out_;
};

}  // namespace

bool ShellWord::literal() const {
  for (const auto& p : parts)
    if (p.kind != ShellPart::Kind::Text) return false;
  return true;
}

std::string ShellWord::text() const {
  std::string out;
  for (const auto& p : parts) {
    if (p.kind != ShellPart::Kind::Text) break;
    out += p.text;
  }
  return out;
}

std::optional<std::vector<ShellCommand>> guard_read_shell(std::string_view line) {
  while (!line.empty() && (shell_blank(line.front()) || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (shell_blank(line.back()) || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || !plain_bytes(line) || !no_history_expansion(line)) return std::nullopt;
  return GrammarReader(line).run();
}

}  // namespace pelorix::ai

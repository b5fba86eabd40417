// sed scripts the guard reads completely: addresses (line numbers, `$`,
// `first~step`, regular expressions, ranges, `!`), blocks, and the commands
// s (with the flags g, p, i, I, m, M and a number), y, p, d, =, q and Q.
// Anything else, even a harmless command, leaves the script unread: only a
// script read to its end can be known not to write (`w`, `s///w`) or run
// (`e`, `s///e`) anything.
#include "ai/guard/guard_forms.hpp"
#include "ai/guard/shell_chars.hpp"

namespace pelorix::ai {
namespace {


class SedScript {
 public:
  explicit SedScript(std::string_view s) : s_(s) {}

  bool read_only() {
    for (;;) {
      while (at() == ' ' || at() == '\t' || at() == ';') ++i_;
      if (i_ >= s_.size()) return depth_ == 0;
      if (at() == '}') {
        if (depth_ == 0) return false;
        --depth_;
        ++i_;
        if (!command_end()) return false;
        continue;
      }
      if (!addresses()) return false;
      skip_blanks();
      while (at() == '!') {
        ++i_;
        skip_blanks();
      }
      if (i_ >= s_.size() || !command(s_[i_++])) return false;
    }
  }

 private:
  char at() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_blanks() {
    while (at() == ' ' || at() == '\t') ++i_;
  }
  bool digits() {
    std::size_t start = i_;
    while (shell_digit(at())) ++i_;
    return i_ > start;
  }
  static bool delimiter(char c) {
    return c > ' ' && c < 0x7f && c != '\\';
  }

  // A regular expression up to `delim`. A bracket expression that holds
  // the delimiter or a backslash is refused: readers differ on where such
  // an expression ends, and so on where the command does.
  bool regex(char delim) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        i_ += 2;
      } else if (c == '[') {
        if (!bracket(delim)) return false;
      } else {
        ++i_;
        if (c == delim) return true;
      }
    }
    return false;
  }

  bool bracket(char delim) {
    ++i_;
    if (at() == '^') ++i_;
    if (at() == ']') ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == delim || c == '\\') return false;
      if (c == '[' && i_ + 1 < s_.size() && (s_[i_ + 1] == ':' || s_[i_ + 1] == '=' || s_[i_ + 1] == '.')) {
        const char kind = s_[i_ + 1];
        auto close = s_.find(std::string{kind, ']'}, i_ + 2);
        if (close == std::string_view::npos) return false;
        std::string_view inside = s_.substr(i_ + 2, close - i_ - 2);
        if (inside.find(delim) != std::string_view::npos || inside.find('\\') != std::string_view::npos)
          return false;
        i_ = close + 2;
        continue;
      }
      ++i_;
      if (c == ']') return true;
    }
    return false;
  }

  // The replacement of `s` up to `delim`; a backslash escapes one character.
  bool replacement(char delim) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == delim) return true;
    }
    return false;
  }

  bool address() {
    char c = at();
    if (shell_digit(c)) {
      digits();
      if (at() == '~') {
        ++i_;
        return digits();
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    char delim = '/';
    if (c == '\\') {
      ++i_;
      delim = at();
      if (!delimiter(delim)) return false;
    } else if (c != '/') {
      return false;
    }
    ++i_;
    if (!regex(delim)) return false;
    while (at() == 'I' || at() == 'M') ++i_;
    return true;
  }

  bool addresses() {
    char c = at();
    if (!shell_digit(c) && c != '$' && c != '/' && c != '\\') return true;
    if (!address()) return false;
    skip_blanks();
    if (at() != ',') return true;
    ++i_;
    skip_blanks();
    if (at() == '+' || at() == '~') {
      ++i_;
      return digits();
    }
    return address();
  }

  bool command_end() {
    skip_blanks();
    char c = at();
    return c == '\0' || c == ';' || c == '}';
  }

  bool command(char c) {
    switch (c) {
      case '{':
        ++depth_;
        return true;
      case 'p':
      case 'd':
      case '=':
        return command_end();
      case 'q':
      case 'Q':
        skip_blanks();
        digits();
        return command_end();
      case 's': {
        char delim = at();
        if (!delimiter(delim)) return false;
        ++i_;
        if (!regex(delim) || !replacement(delim)) return false;
        while (at() == 'g' || at() == 'p' || at() == 'i' || at() == 'I' || at() == 'm' || at() == 'M' ||
               shell_digit(at()))
          ++i_;
        return command_end();  // the flags `e` and `w` end up here unread
      }
      case 'y': {
        char delim = at();
        if (!delimiter(delim)) return false;
        ++i_;
        return replacement(delim) && replacement(delim) && command_end();
      }
      default:
        return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

bool guard_sed_read_only(const Parsed& p) {
  bool given = false;
  for (const auto& [name, value] : p.values) {
    if (name != "e" && name != "expression") continue;
    if (!value.exact || !SedScript(value.text).read_only()) return false;
    given = true;
  }
  if (given) return true;
  if (p.operands.empty() || !p.operands.front()->exact()) return false;
  return SedScript(p.operands.front()->text).read_only();
}

}  // namespace pelorix::ai

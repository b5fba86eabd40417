#include "ai/guard/guard_shell_words.hpp"
#include "ai/guard/shell_chars.hpp"

#include "ai/guard/guard_text.hpp"

namespace pelorix::ai {
namespace {

enum class Quote : char { None, Single, Double, AnsiC };

// One nesting level: the whole line, or the inside of one substitution.
struct Frame {
  char closer = 0;  // 0 for the line itself, ')' or '`' for a substitution
  int parens = 0;   // open subshell parentheses inside this level
  int braces = 0;   // open `${…}` forms whose value cannot be named
  Quote quote = Quote::None;
  bool in_word = false;
  std::string word;
  std::vector<std::string> words;
};


bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!shell_digit(c)) return false;
  return true;
}

// No one writes more; a deeper line is not read at all (and so not read-only).
constexpr std::size_t kMaxDepth = 64;

class WordReader {
 public:
  using Each = std::function<bool(const std::vector<std::string>&)>;
  WordReader(std::string_view line, const Each& each) : s_(line), each_(each) {
    stack_.emplace_back();
  }

  bool run() {
    while (i_ < s_.size() && ok_) step();
    while (!stack_.empty() && ok_) {
      end_command(stack_.back());
      stack_.pop_back();
    }
    return ok_;
  }

 private:
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void end_word(Frame& f) {
    if (f.in_word) f.words.push_back(std::move(f.word));
    f.word.clear();
    f.in_word = false;
  }

  void end_command(Frame& f) {
    end_word(f);
    if (!f.words.empty() && !each_(f.words)) ok_ = false;
    f.words.clear();
  }

  void add(Frame& f, char c) {
    f.word.push_back(c);
    f.in_word = true;
  }

  void mark(Frame& f, std::string_view name) {
    f.word.push_back(kExpansionMark);
    f.word.append(name);
    f.word.push_back(kExpansionMark);
    f.in_word = true;
  }

  // The substitution's value becomes part of the current word.
  void open_substitution(char closer, std::size_t skip) {
    if (stack_.size() > kMaxDepth) {
      ok_ = false;
      return;
    }
    mark(stack_.back(), "");
    stack_.emplace_back();
    stack_.back().closer = closer;
    i_ += skip;
  }

  void close_substitution() {
    end_command(stack_.back());
    stack_.pop_back();
    ++i_;
  }

  // At a '>' (after any `&` or `<` in front of it): a file redirection or a
  // descriptor copy. The target is read to its end and never becomes a word.
  void redirect(Frame& f, std::size_t gt) {
    if (all_digits(f.word)) {  // `2>`: the descriptor, not an argument
      f.word.clear();
      f.in_word = false;
    }
    end_word(f);
    std::size_t j = gt + 1;
    if (at(j) == '>' || at(j) == '|') ++j;
    if (at(j) == '&' && (shell_digit(at(j + 1)) || at(j + 1) == '-')) {
      ++j;
      while (shell_digit(at(j)) || at(j) == '-') ++j;
      i_ = j;
      return;
    }
    if (at(j) == '&') ++j;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    char quote = 0;
    for (; j < s_.size(); ++j) {
      char c = s_[j];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      if (c == '\\' && j + 1 < s_.size()) {
        ++j;
        continue;
      }
      if (guard_space_at(s_, j) || std::string_view(";|&<>()`").find(c) != std::string_view::npos) break;
    }
    i_ = j;
  }

  // The end of `$((…))` when it is arithmetic: its parentheses balance and
  // close with `))`, and it holds no substitution or quote (bash would read
  // `$((a) (b))` as commands). npos otherwise.
  std::size_t arithmetic_end(std::size_t open) const {
    int depth = 2;
    for (std::size_t j = open + 3; j < s_.size(); ++j) {
      char c = s_[j];
      if (c == '`' || c == '\'' || c == '"' || (c == '$' && at(j + 1) == '(')) return std::string_view::npos;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 1) return at(j + 1) == ')' ? j + 2 : std::string_view::npos;
    }
    return std::string_view::npos;
  }


  // At an unquoted or double-quoted '$': an expansion, or a plain '$'.
  void dollar(Frame& f) {
    char next = at(i_ + 1);
    if (next == '(' && at(i_ + 2) == '(') {
      if (std::size_t end = arithmetic_end(i_); end != std::string_view::npos) {
        add(f, '1');
        i_ = end;
        return;
      }
    }
    if (next == '(') return open_substitution(')', 2);
    if (next == '{') {
      std::size_t j = i_ + 2;
      while (j < s_.size() && shell_name_char(s_[j])) ++j;
      if (j > i_ + 2 && shell_name_start(s_[i_ + 2]) && at(j) == '}') {
        mark(f, s_.substr(i_ + 2, j - i_ - 2));
        i_ = j + 1;
        return;
      }
      // An operator form: its words are read on (they may hold
      // substitutions) and the value stays unknown.
      mark(f, "");
      ++f.braces;
      i_ += 2;
      return;
    }
    if (shell_name_start(next)) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && shell_name_char(s_[j])) ++j;
      mark(f, s_.substr(i_ + 1, j - i_ - 1));
      i_ = j;
      return;
    }
    if (shell_digit(next) || (next != '\0' && std::string_view("@*#?$!-").find(next) != std::string_view::npos)) {
      mark(f, "");
      i_ += 2;
      return;
    }
    add(f, '$');
    ++i_;
  }

  void step() {
    Frame& f = stack_.back();
    char c = s_[i_];
    if (c == kExpansionMark) {  // never part of a word, so a mark is always ours
      ++i_;
      return;
    }
    switch (f.quote) {
      case Quote::Single:
        if (c == '\'') f.quote = Quote::None;
        else f.word.push_back(c);
        ++i_;
        return;
      case Quote::AnsiC:
        if (c == '\\' && i_ + 1 < s_.size()) {
          f.word.push_back(s_[++i_]);
        } else if (c == '\'') {
          f.quote = Quote::None;
        } else {
          f.word.push_back(c);
        }
        ++i_;
        return;
      case Quote::Double:
        if (c == '\\' && i_ + 1 < s_.size()) {
          if (s_[i_ + 1] != '\n') f.word.push_back(s_[i_ + 1]);
          i_ += 2;
        } else if (c == '"') {
          f.quote = Quote::None;
          ++i_;
        } else if (c == '$') {
          dollar(f);
        } else if (c == '`') {
          if (f.closer == '`') close_substitution();
          else open_substitution('`', 1);
        } else if (c == '}' && f.braces > 0) {
          --f.braces;
          ++i_;
        } else {
          f.word.push_back(c);
          ++i_;
        }
        return;
      case Quote::None:
        break;
    }
    if (c == '\n' || c == '\r') {
      end_command(f);
      ++i_;
    } else if (std::size_t n = guard_space_at(s_, i_)) {
      end_word(f);
      i_ += n;
    } else if (c == '\\') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] != '\n') add(f, s_[i_ + 1]);
      i_ += 2;
    } else if (c == '\'' || c == '"') {
      f.quote = c == '\'' ? Quote::Single : Quote::Double;
      f.in_word = true;
      ++i_;
    } else if (c == '$' && at(i_ + 1) == '\'') {
      f.quote = Quote::AnsiC;
      f.in_word = true;
      i_ += 2;
    } else if (c == '$') {
      dollar(f);
    } else if (c == '}' && f.braces > 0) {
      --f.braces;
      ++i_;
    } else if ((c == '<' || c == '>') && at(i_ + 1) == '(') {
      open_substitution(')', 2);
    } else if (c == '`') {
      if (f.closer == '`') close_substitution();
      else open_substitution('`', 1);
    } else if (c == '(') {
      ++f.parens;
      end_command(f);
      ++i_;
    } else if (c == ')') {
      if (f.parens == 0 && f.closer == ')') {
        close_substitution();
        return;
      }
      if (f.parens > 0) --f.parens;
      end_command(f);
      ++i_;
    } else if (c == '&' && at(i_ + 1) == '>') {
      redirect(f, i_ + 1);
    } else if (c == '<' && at(i_ + 1) == '>') {
      redirect(f, i_ + 1);
    } else if (c == '>') {
      redirect(f, i_);
    } else if (c == '<') {  // an input redirection: its target is read as a word
      end_word(f);
      ++i_;
    } else if (c == ';' || c == '|' || c == '&') {
      end_command(f);
      ++i_;
    } else {
      add(f, c);
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const Each& each_;
  std::vector<Frame> stack_;
  bool ok_ = true;
};

}  // namespace

void guard_shell_commands_all(std::string_view line,
                              const std::function<void(const std::vector<std::string>&)>& each) {
  WordReader::Each all = [&](const std::vector<std::string>& words) {
    each(words);
    return true;
  };
  WordReader(line, all).run();
}

}  // namespace pelorix::ai

/*
 * Prepares a command line for textual checks and offers three checks of its own. The reading is
 * built in two passes: `$'…'` strings are decoded and put back in plain single quotes, then each
 * word is split off and its brace expressions are written out. The order matters, since quotes
 * left by the first pass keep decoded blanks, operators and braces from being taken for syntax in
 * the second. The other entry points work on the text they are given: one looks for functions that
 * call themselves through a pipe or in the background, the others match program names. Nothing is
 * kept between calls.
 */
#include "ai/guard/guard_readings.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace pelorix::ai {
namespace {

// Beyond these a line is not one anyone types.
constexpr std::size_t kMaxBraceWords = 1024;
// Checked after each word is added, so the output may pass this by one word's expansion before the
// reading is given up.
constexpr std::size_t kMaxReadingBytes = 256 << 10;
// Each brace expression is written out by a pass over its word.
constexpr std::size_t kMaxBraceWordBytes = 16 << 10;
// A line defining more functions than this is not judged function by function.
constexpr int kMaxFunctions = 64;

bool is_gap(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Braces and quotes are not in the set: a brace expression belongs to its word, and quoted runs
// are stepped over by the caller.
bool ends_word(char c) { return is_gap(c) || std::string_view("|&;<>()").find(c) != std::string_view::npos; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of `$'…'` starting after its opening quote; `i` ends past the
// closing quote.
std::string decode_ansi_c(std::string_view s, std::size_t& i) {
  std::string out;
  while (i < s.size() && s[i] != '\'') {
    char c = s[i++];
    // A backslash that is the last character of the input escapes nothing and is kept as it is.
    if (c != '\\' || i >= s.size()) {
      out.push_back(c);
      continue;
    }
    char e = s[i++];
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
        // Keeps the low five bits, so `\cA` (0x41) gives byte 1.
        if (i < s.size()) out.push_back(static_cast<char>(s[i++] & 0x1f));
        break;
      case 'x': case 'u': case 'U': {
        // The digit limit decides where the escape ends: `\x41B` takes two digits and gives `A`
        // followed by a plain `B`. Eight digits, the most `\U` takes, still fit the 32 bits of
        // `v`.
        const std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        std::size_t n = 0;
        for (; n < max && i < s.size() && hex_value(s[i]) >= 0; ++n) v = v * 16 + hex_value(s[i++]);
        // Without a single hex digit there is no escape, and both characters stay in the text.
        if (n == 0) {
          out.push_back('\\');
          out.push_back(e);
        } else if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Values past the last Unicode code point become the replacement character U+FFFD.
          append_utf8(out, v > 0x10FFFF ? 0xFFFD : v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = e - '0';
          // Up to three octal digits, the first already in `v`: `\101` is 64 + 0 + 1 = 65, `A`.
          // Three digits can reach 511, hence the mask to one byte below.
          for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n) v = v * 8 + (s[i++] - '0');
          out.push_back(static_cast<char>(v & 0xff));
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  if (i < s.size()) ++i;
  return out;
}

// A single quote cannot stand inside single quotes, so it closes the run, adds an escaped quote
// and opens a new run: `it's` becomes `'it'\''s'`.
void append_single_quoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.append("'\\''");
    else out.push_back(c);
  }
  out.push_back('\'');
}

// Every `$'…'` outside other quotes, decoded.
std::optional<std::string> decode_all(std::string_view s) {
  // Null means there was nothing to decode, and the caller goes on with the line it has. A `$'`
  // inside other quotes still gets past this test and comes out as an unchanged copy.
  if (s.find("$'") == std::string_view::npos) return std::nullopt;
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (quote) {
      out.push_back(c);
      ++i;
      // In double quotes the character after a backslash is copied along with it, so `\"` does not
      // end the run. In single quotes a backslash is an ordinary character.
      if (c == '\\' && quote == '"' && i < s.size()) out.push_back(s[i++]);
      else if (c == quote) quote = 0;
    } else if (c == '\\') {
      out.push_back(c);
      if (++i < s.size()) out.push_back(s[i++]);
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
      i += 2;
      append_single_quoted(out, decode_ansi_c(s, i));
    } else {
      if (c == '\'' || c == '"') quote = c;
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Skips a quoted run or an escape at word[i]; false when word[i] is plain.
bool skip_quoted(std::string_view w, std::size_t& i) {
  // `i` can end past the end of `w`, after a final backslash or an unclosed quote, so callers must
  // test it against the size before using it as an index.
  char c = w[i];
  if (c == '\\') {
    i += 2;
    return true;
  }
  if (c == '\'' || c == '"') {
    for (++i; i < w.size() && w[i] != c; ++i)
      if (c == '"' && w[i] == '\\') ++i;
    ++i;
    return true;
  }
  return false;
}

// `a..b` or `a..b..step` with both ends numbers or both single letters.
bool sequence(std::string_view body, std::vector<std::string>& out) {
  auto dots = body.find("..");
  if (dots == std::string_view::npos) return false;
  std::string_view from = body.substr(0, dots), rest = body.substr(dots + 2);
  std::string_view to = rest, step_text;
  if (auto d2 = rest.find(".."); d2 != std::string_view::npos) {
    to = rest.substr(0, d2);
    step_text = rest.substr(d2 + 2);
  }
  auto number = [](std::string_view t, long long& v) {
    // At most 18 characters keeps the value below 10^18, so neither it nor the difference of two
    // such ends overflows.
    if (t.empty() || t.size() > 18) return false;
    std::size_t k = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (k == t.size()) return false;
    v = 0;
    for (std::size_t j = k; j < t.size(); ++j) {
      if (t[j] < '0' || t[j] > '9') return false;
      v = v * 10 + (t[j] - '0');
    }
    if (t[0] == '-') v = -v;
    return true;
  };
  long long step = 1;
  if (!step_text.empty() && !number(step_text, step)) return false;
  // Only the size of the step counts, as the direction comes from the ends. Zero is taken as 1,
  // which also keeps the division below valid.
  if (step < 0) step = -step;
  if (step == 0) step = 1;
  long long a = 0, b = 0;
  bool letters = from.size() == 1 && to.size() == 1 && !(from[0] >= '0' && from[0] <= '9');
  if (letters) {
    a = static_cast<unsigned char>(from[0]);
    b = static_cast<unsigned char>(to[0]);
  } else if (!number(from, a) || !number(to, b)) {
    return false;
  }
  // The number of words: `{1..10..3}` gives 9 / 3 + 1 = 4, namely 1, 4, 7 and 10.
  const long long span = (a > b ? a - b : b - a) / step + 1;
  if (span > static_cast<long long>(kMaxBraceWords)) {
    // One entry more than the bound tells expand_word to give up, without writing out what may be
    // billions of words.
    out.assign(kMaxBraceWords + 1, std::string());
    return true;
  }
  for (long long v = a, n = 0; n < span; v += a <= b ? step : -step, ++n)
    out.push_back(letters ? std::string(1, static_cast<char>(v)) : std::to_string(v));
  return true;
}

// The first brace expression of `w` and its alternatives: of the pairs of
// braces, matched in one pass, the one opening first that holds a comma at
// its own level or a sequence. `${` opens no brace expression.
bool first_brace(std::string_view w, std::size_t& open, std::size_t& close, std::vector<std::string>& alts) {
  struct Pair {
    std::size_t open = 0, close = 0;
    bool expands = true;
    std::vector<std::size_t> commas;
  };
  std::vector<Pair> stack, pairs;
  for (std::size_t i = 0; i < w.size();) {
    if (skip_quoted(w, i)) continue;
    char c = w[i];
    if (c == '{') {
      // A `${` is pushed too, though it does not expand: its `}` must close it and not an outer
      // brace, and commas inside it must not split the outer expression.
      stack.push_back({i, 0, !(i > 0 && w[i - 1] == '$'), {}});
    } else if (c == '}' && !stack.empty()) {
      stack.back().close = i;
      pairs.push_back(std::move(stack.back()));
      stack.pop_back();
    } else if (c == ',' && !stack.empty()) {
      // A comma belongs to the innermost open brace, so in `{a,{b,c}}` the outer pair holds one
      // comma and the inner pair the other.
      stack.back().commas.push_back(i);
    }
    ++i;
  }
  // Pairs were stored as they closed, inner before outer; sorting by opening position puts the
  // outer one first.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.open < b.open; });
  for (const auto& p : pairs) {
    if (!p.expands) continue;
    alts.clear();
    // A comma rules out a sequence: `{1..3,x}` gives `1..3` and `x`. Empty alternatives are kept,
    // so `{a,}` gives `a` and an empty one.
    if (!p.commas.empty()) {
      std::size_t from = p.open + 1;
      for (std::size_t c : p.commas) {
        alts.emplace_back(w.substr(from, c - from));
        from = c + 1;
      }
      alts.emplace_back(w.substr(from, p.close - from));
    } else if (!sequence(w.substr(p.open + 1, p.close - p.open - 1), alts)) {
      continue;
    }
    open = p.open;
    close = p.close;
    return true;
  }
  return false;
}

// Brace expansion of one word, as bash writes it out; false past the bound.
bool expand_word(const std::string& w, std::vector<std::string>& out) {
  // Used as a stack: the top word has its first expression replaced, and the results go back until
  // no expression is left. `a{b,c}{1,2}` first gives `ab{1,2}` and `ac{1,2}`, then ab1, ab2, ac1,
  // ac2.
  std::vector<std::string> pending{w};
  while (!pending.empty()) {
    std::string cur = std::move(pending.back());
    pending.pop_back();
    std::size_t open = 0, close = 0;
    std::vector<std::string> alts;
    if (!first_brace(cur, open, close, alts)) {
      out.push_back(std::move(cur));
    } else {
      if (alts.size() > kMaxBraceWords) return false;
      // In reverse, so the words come out in bash's order.
      for (auto it = alts.rbegin(); it != alts.rend(); ++it)
        pending.push_back(cur.substr(0, open) + *it + cur.substr(close + 1));
    }
    // Each replacement puts back at least one word for the one taken, so this sum never shrinks
    // and work can stop as soon as it passes the bound.
    if (out.size() + pending.size() > kMaxBraceWords) return false;
  }
  return true;
}

}  // namespace

// `text` is filled only when a pass rewrote something; otherwise it is empty and the line itself
// is the reading. When a bound is passed, `too_large` is set and the function returns without
// assigning `text`.
HardFloorReading guard_hard_floor_reading(std::string_view line) {
  HardFloorReading r;
  std::optional<std::string> decoded = decode_all(line);
  std::string_view s = decoded ? std::string_view(*decoded) : line;
  if (s.find('{') == std::string_view::npos) {
    r.text = std::move(decoded);
    return r;
  }
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size();) {
    // Separators are copied unchanged, so operators keep their place between the expanded words.
    if (ends_word(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && !ends_word(s[i]))
      if (!skip_quoted(s, i)) ++i;
    // skip_quoted may have stepped past the end of the line.
    i = std::min(i, s.size());
    std::string word(s.substr(start, i - start));
    std::vector<std::string> words;
    const bool braces = word.find('{') != std::string::npos;
    if (braces && word.size() > kMaxBraceWordBytes) {
      r.too_large = true;
      return r;
    }
    if (!braces) {
      words.push_back(std::move(word));
    } else if (!expand_word(word, words)) {
      r.too_large = true;
      return r;
    }
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k > 0) out.push_back(' ');
      out += words[k];
    }
    // Compared with the source text because `word` may have been moved from. A single result can
    // still differ: `{a..a}` becomes `a`.
    changed = changed || words.size() != 1 || words[0] != s.substr(start, i - start);
    if (out.size() > kMaxReadingBytes) {
      r.too_large = true;
      return r;
    }
  }
  if (changed) r.text = std::move(out);
  else r.text = std::move(decoded);
  return r;
}

namespace {

// Nearly any other character may be part of a function name, `:` included.
bool word_char(char c) { return !is_gap(c) && std::string_view("|&;(){}<>'\"`").find(c) == std::string_view::npos; }

// For each `{` and `(` of the line, where its matching close stands (or
// the end of the line), found in one pass.
std::vector<std::size_t> matching_closes(std::string_view s) {
  // An opening without a close keeps the line's size, so its body runs to the end. Braces and
  // parentheses have separate stacks and need not nest within each other.
  std::vector<std::size_t> close(s.size(), s.size());
  std::vector<std::size_t> braces, parens;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '{') braces.push_back(i);
    else if (c == '(') parens.push_back(i);
    else if (c == '}' && !braces.empty()) close[braces.back()] = i, braces.pop_back();
    else if (c == ')' && !parens.empty()) close[parens.back()] = i, parens.pop_back();
  }
  return close;
}

// The body calls `name` as a command and runs something in a pipeline or
// in the background.
bool recursive_fork(std::string_view body, std::string_view name) {
  if (body.find_first_of("|&") == std::string_view::npos) return false;
  bool command_start = true;
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (is_gap(c)) {
      ++i;
      continue;
    }
    if (!word_char(c)) {
      // A word is a command after one of these characters and an argument after another word: in
      // `echo f | f` only the second `f` counts as a call.
      command_start = std::string_view("|&;({}").find(c) != std::string_view::npos;
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < body.size() && word_char(body[i])) ++i;
    if (command_start && body.substr(start, i - start) == name) return true;
    command_start = false;
  }
  return false;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_gap(s[i])) ++i;
  return i;
}

}  // namespace

// In `:(){ :|:& };:` the empty parentheses at index 1 lead back to the name `:`, the body runs
// from the brace at 3 to the one at 10, and its first word is that name, with a pipe present, so
// the result is true.
bool guard_fork_bomb(std::string_view s) {
  if (s.find('(') == std::string_view::npos && s.find("function") == std::string_view::npos) return false;
  const std::vector<std::size_t> close_of = matching_closes(s);
  int functions = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view name;
    std::size_t after = 0;
    if (s[i] == '(') {
      std::size_t close = skip_blanks(s, i + 1);
      // Only empty parentheses, with or without blanks inside, mark a definition; a subshell such
      // as `(ls)` is passed over.
      if (close >= s.size() || s[close] != ')') continue;
      std::size_t end = i;
      while (end > 0 && is_gap(s[end - 1])) --end;
      std::size_t start = end;
      while (start > 0 && word_char(s[start - 1])) --start;
      if (start == end) continue;
      name = s.substr(start, end - start);
      after = close + 1;
    } else if (s.substr(i, 9) == "function " && (i == 0 || !word_char(s[i - 1]))) {
      std::size_t start = skip_blanks(s, i + 9), end = start;
      while (end < s.size() && word_char(s[end])) ++end;
      if (start == end) continue;
      name = s.substr(start, end - start);
      after = skip_blanks(s, end);
      if (after < s.size() && s[after] == '(') {
        after = skip_blanks(s, after + 1);
        if (after < s.size() && s[after] == ')') ++after;
      }
    } else {
      continue;
    }
    after = skip_blanks(s, after);
    if (after >= s.size() || (s[after] != '{' && s[after] != '(')) continue;
    // The 65th definition gives true without its body being read, which bounds the bodies scanned.
    if (++functions > kMaxFunctions) return true;
    if (recursive_fork(s.substr(after + 1, close_of[after] - after - 1), name)) return true;
  }
  return false;
}

// The directory part is dropped first, so `/sbin/mkfs.ext4` matches by its prefix. Other names
// must be equal in full, including case.
bool guard_hard_floor_program(std::string_view name) {
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (std::string_view p : {"rm", "dd", "mkfs", "format", "rd", "rmdir", "del"})
    if (name == p) return true;
  return name.starts_with("mkfs.");
}

// The name must stand as a word or as the last part of a path: `/bin/rm -r` names `rm`, `farm`
// does not. A failed match resumes one character further on, so later occurrences are still found.
bool guard_names_plainly(std::string_view line, std::string_view name) {
  for (auto at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    // A command substitution starts a command too (`` `rm … ` ``, `$(rm …)`).
    bool before = at == 0 || ends_word(line[at - 1]) || line[at - 1] == '/' || line[at - 1] == '`';
    std::size_t end = at + name.size();
    bool after = end == line.size() || ends_word(line[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace pelorix::ai

// Key table and token scan for typed key names (see keys.hpp).
#include "terminal/keys.hpp"

#include <cstdint>
#include <utility>

#include "base/ascii.hpp"

namespace pelorix::terminal {
namespace {

struct KeyEntry {
  std::string_view name;
  std::string_view bytes;
};

// Control keys other than ctrl+letter, which follows a rule instead.
constexpr KeyEntry kKeys[] = {
    {"enter", "\r"},
    {"return", "\r"},
    {"lf", "\n"},
    {"linefeed", "\n"},
    {"tab", "\t"},
    {"shift+tab", "\x1b[Z"},
    {"backtab", "\x1b[Z"},
    {"esc", "\x1b"},
    {"escape", "\x1b"},
    {"space", " "},
    {"backspace", "\x7f"},
    {"del", "\x1b[3~"},
    {"delete", "\x1b[3~"},
    {"insert", "\x1b[2~"},
    {"home", "\x1b[H"},
    {"end", "\x1b[F"},
    {"pageup", "\x1b[5~"},
    {"pagedown", "\x1b[6~"},
    {"up", "\x1b[A"},
    {"down", "\x1b[B"},
    {"right", "\x1b[C"},
    {"left", "\x1b[D"},
    {"f1", "\x1bOP"},
    {"f2", "\x1bOQ"},
    {"f3", "\x1bOR"},
    {"f4", "\x1bOS"},
    {"f5", "\x1b[15~"},
    {"f6", "\x1b[17~"},
    {"f7", "\x1b[18~"},
    {"f8", "\x1b[19~"},
    {"f9", "\x1b[20~"},
    {"f10", "\x1b[21~"},
    {"f11", "\x1b[23~"},
    {"f12", "\x1b[24~"},
    {"ctrl+@", std::string_view("\0", 1)},
    {"ctrl+space", std::string_view("\0", 1)},
    {"ctrl+\\", "\x1c"},
    {"ctrl+]", "\x1d"},
    {"ctrl+^", "\x1e"},
    {"ctrl+_", "\x1f"},
};

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed UTF-8 sequence starting at s[i]; returns its code
// point and length, or length 0 when the bytes there are not well formed.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Length of the UTF-8 sequence that ends at s[end - 1], or 0.
std::size_t last_sequence_length(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) != 0x80) return code_point_at(s, end - len).second == len ? len : 0;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = code_point_at(s, begin);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t len = last_sequence_length(s, end);
    if (len == 0 || !is_unicode_space(code_point_at(s, end - len).first)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> key_sequence(std::string_view name) {
  std::string key = ascii_lower(trim_unicode_space(name));
  if (key.empty()) return std::nullopt;
  if (key.size() == 6 && key.starts_with("ctrl+") && key[5] >= 'a' && key[5] <= 'z') {
    return std::string(1, static_cast<char>(key[5] - 'a' + 1));
  }
  for (const auto& entry : kKeys) {
    if (entry.name == key) return std::string(entry.bytes);
  }
  return std::nullopt;
}

std::string terminal_keys_to_bytes(std::string_view text, bool enter) {
  std::string out;
  out.reserve(text.size() + 1);
  std::string_view rest = text;
  for (;;) {
    auto open = rest.find('<');
    auto close = rest.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    if (auto bytes = key_sequence(rest.substr(open + 1, close - open - 1))) {
      out.append(*bytes);
    } else {
      out.append(rest.substr(open, close - open + 1));
    }
    rest.remove_prefix(close + 1);
  }
  if (enter) out.push_back('\r');
  return out;
}

namespace {

constexpr std::size_t kTypedLimit = 64 << 10;
constexpr char kRewrittenMark = '\x01';

bool runs_line(char c) { return c == '\r' || c == '\n' || c == '\x0f'; }

// The length of the plain key at bytes[i], 0 when the key there is not one.
std::size_t plain_key_at(std::string_view bytes, std::size_t i) {
  auto c = static_cast<unsigned char>(bytes[i]);
  if ((c >= 0x20 && c <= 0x7f) || c == 0x08 || c == 0x15 || c == 0x03 || c == '\r' || c == '\n') return 1;
  if (c < 0x80) return 0;
  auto [cp, len] = code_point_at(bytes, i);
  return len > 0 && cp >= 0xA0 ? len : 0;
}

// Applies the key at bytes[i] to `line`; returns the bytes it took.
std::size_t edit(TypedLine& line, std::string_view bytes, std::size_t i) {
  if (std::size_t n = plain_key_at(bytes, i)) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c != 0x7f && c != 0x08 && c != 0x15) {
      line.text.append(bytes.substr(i, n));
    } else if (!line.rewritten) {
      if (c == 0x15) {
        line.text.clear();
      } else {
        while (!line.text.empty() && (static_cast<unsigned char>(line.text.back()) & 0xC0) == 0x80) line.text.pop_back();
        if (!line.text.empty()) line.text.pop_back();
      }
    }
    return n;
  }
  line.rewritten = true;
  line.text.push_back(' ');
  auto c = static_cast<unsigned char>(bytes[i]);
  if (c != 0x1b || i + 1 >= bytes.size()) return 1;
  // An escape sequence is one key: ESC [ params final, ESC O x, or ESC x.
  char next = bytes[i + 1];
  if (next == '[') {
    std::size_t j = i + 2;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
           static_cast<unsigned char>(bytes[j]) <= 0x3f)
      ++j;
    return (j < bytes.size() ? j + 1 : j) - i;
  }
  return next == 'O' && i + 2 < bytes.size() ? 3 : 2;
}

}  // namespace

bool terminal_plain_keys(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = plain_key_at(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

bool line_word(std::string_view w) {
  for (std::string_view k : {"if", "for", "while", "until", "case", "select", "function", "coproc"})
    if (w == k) return true;
  return false;
}

// Whether the shell may take `line` as unfinished and read the next one as
// its continuation (an open quote, substitution or bracket, a trailing
// backslash or operator, a here-document, a compound command): the next
// line alone is then not what runs. Errs towards yes.
bool may_continue(std::string_view line) {
  int depth = 0;
  char quote = 0;
  bool backquote = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\') {
      if (++i >= line.size()) return true;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '`') backquote = !backquote;
      continue;
    }
    if (c == '\'' && i > 0 && line[i - 1] == '$') {
      // $'…' takes backslash escapes, so its end is found as a double
      // quote's is.
      for (++i; i < line.size() && line[i] != '\''; ++i)
        if (line[i] == '\\') ++i;
      if (i >= line.size()) return true;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '`') backquote = !backquote;
    else if (c == '(' || c == '{') ++depth;
    else if (c == ')' || c == '}') --depth;
    else if (c == '<' && i + 1 < line.size() && line[i + 1] == '<') return true;
  }
  if (quote || backquote || depth > 0) return true;
  std::string_view t = line;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.ends_with('|') || t.ends_with("&&")) return true;
  for (std::size_t i = 0; i < t.size();) {
    while (i < t.size() && std::string_view(" \t;|&()").find(t[i]) != std::string_view::npos) ++i;
    std::size_t start = i;
    while (i < t.size() && std::string_view(" \t;|&()").find(t[i]) == std::string_view::npos) ++i;
    if (line_word(t.substr(start, i - start))) return true;
  }
  return false;
}

// The lines run and the line being edited after `pending` then `bytes`.
struct Typing {
  std::vector<TypedLine> entered;
  TypedLine editing;
};

Typing type(std::string_view pending, std::string_view bytes) {
  Typing t;
  TypedLine& line = t.editing;
  for (std::string_view part : {pending, bytes}) {
    for (std::size_t i = 0; i < part.size();) {
      char c = part[i];
      if (runs_line(c)) {
        // Ctrl+O also fetches the next line from the history.
        if (c == '\x0f') line.rewritten = true;
        const bool doubt = line.rewritten || may_continue(line.text);
        t.entered.push_back(std::move(line));
        line = {};
        line.rewritten = doubt;
        ++i;
      } else if (c == '\x03') {
        line = {};
        ++i;
      } else {
        i += edit(line, part, i);
      }
    }
  }
  return t;
}

}  // namespace

std::vector<TypedLine> terminal_entered_lines(std::string_view pending, std::string_view bytes) {
  return type(pending, bytes).entered;
}

std::string terminal_typed_after(std::string_view pending, std::string_view bytes) {
  const bool doubt = type(pending, bytes).editing.rewritten;
  std::string all;
  all.reserve(pending.size() + bytes.size());
  all.append(pending).append(bytes);
  auto cut = all.find_last_of(std::string_view("\r\n\x0f\x03", 4));
  std::string_view rest = cut == std::string::npos ? std::string_view(all) : std::string_view(all).substr(cut + 1);
  std::string out;
  if (doubt || rest.size() > kTypedLimit) out.push_back(kRewrittenMark);
  out.append(rest.size() > kTypedLimit ? rest.substr(rest.size() - kTypedLimit) : rest);
  return out;
}

}  // namespace pelorix::terminal

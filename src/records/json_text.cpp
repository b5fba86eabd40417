/*
 * Turns JSON text into nodes, outlines or generic values, by two routes. Parser reads in one pass,
 * checking as it goes, and throws ReadError at the first fault; parse_text, parse_outline and
 * check_text each run a new one. The checked_* functions walk text again without syntax checks, so
 * they must be given what check_text returned, or a value cut out of it. They go back to Parser
 * for escaped strings and for numbers that need floating point. parse_json_text joins the two:
 * check first, then build.
 */
#include "records/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace pelorix::records {
namespace {

// Recursive descent over bytes; depth is bounded by kMaxDepth, so the stack
// is too. The same walk builds nodes, an outline, or nothing at all, so all
// three refuse the same text with the same message at the same place.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  TextNode document() {
    TextNode root = value();
    finish();
    return root;
  }

  // The start is taken after the leading white space and the stop before finish() passes the
  // trailing one, so `  [1] ` gives `[1]`. The result is a view into the caller's text.
  std::string_view check() {
    skip_ws();
    std::size_t start = i_;
    skip_value();
    std::size_t stop = i_;
    finish();
    return s_.substr(start, stop - start);
  }

  // The outermost container is opened here rather than in value(), so that `keep` can be asked
  // child by child. A scalar at the root is read in full and `keep` is not called.
  TextOutline outline(const std::function<Keep(std::size_t, std::string_view)>& keep) {
    TextOutline out;
    skip_ws();
    if (eof()) fail_eof("EOF while parsing a value");
    TextNode& n = out.root;
    auto take = [&](Keep k) {
      std::size_t start = i_;
      n.items.push_back(child(k));
      out.spans.emplace_back(start, i_ - start);
    };
    if (peek() == '[') {
      n.begin = here();
      n.type = JType::Array;
      bool keeping = true;
      array([&] {
        skip_ws();
        // While the earlier elements were all kept, items.size() is this element's index. After
        // the first Skip `keep` is not asked again, which leaves items a prefix without gaps.
        Keep k = keeping ? keep(n.items.size(), {}) : Keep::Skip;
        if (k == Keep::Skip) {
          keeping = false;
          skip_value();
        } else {
          // child() peeks without a bounds check, so the end of the text has to be ruled out
          // first.
          if (eof()) fail_eof("EOF while parsing a value");
          take(k);
        }
      });
      n.end = last();
    } else if (peek() == '{') {
      n.begin = here();
      n.type = JType::Object;
      // Keys are decoded even for members that get skipped, because `keep` decides by the decoded
      // key.
      object<true>([&](std::string&& key, TextPos key_end) {
        Keep k = keep(0, key);
        if (k == Keep::Skip) return skip_value();
        n.keys.push_back(std::move(key));
        n.key_ends.push_back(key_end);
        skip_ws();
        if (eof()) fail_eof("EOF while parsing a value");
        take(k);
      });
      n.end = last();
    } else {
      n = value();
    }
    finish();
    return out;
  }

  // At an opening quote of checked text: the decoded text.
  std::string string_value() {
    advance();
    std::string out;
    string_body(&out);
    return out;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the current line's first byte. Columns count bytes from 1: with i_ at 3 and
  // line_start_ at 2, here() gives column 2.
  std::size_t line_start_ = 0;
  int depth_ = 0;

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  TextPos here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  // Position of the last byte consumed (or the line start when none yet).
  TextPos last() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  [[noreturn]] void fail_here(std::string msg) const { throw ReadError(std::move(msg), here(), true); }
  // Points at the last byte consumed rather than the next one, so it also serves faults noticed
  // after the faulty byte was passed, such as a bad escape.
  [[noreturn]] void fail_eof(std::string msg) const { throw ReadError(std::move(msg), last(), true); }

  // Keeps the line count, so code that moves i_ directly must not step over a line feed.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  void finish() {
    skip_ws();
    if (!eof()) fail_here("trailing characters");
  }

  static bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

  TextNode value() {
    skip_ws();
    if (eof()) fail_eof("EOF while parsing a value");
    TextNode n;
    n.begin = here();
    switch (peek()) {
      case 'n': literal("null"); n.type = JType::Null; break;
      case 't': literal("true"); n.type = JType::Bool; n.boolean = true; break;
      case 'f': literal("false"); n.type = JType::Bool; break;
      case '"':
        n.type = JType::String;
        advance();
        string_body(&n.text);
        break;
      case '[':
        n.type = JType::Array;
        array([&] { n.items.push_back(value()); });
        break;
      case '{':
        n.type = JType::Object;
        object<true>([&](std::string&& key, TextPos key_end) {
          n.keys.push_back(std::move(key));
          n.key_ends.push_back(key_end);
          n.items.push_back(value());
        });
        break;
      default:
        if (!starts_number(peek())) fail_here("expected value");
        number(n);
    }
    n.end = last();
    return n;
  }

  // The same checks as value(), keeping nothing.
  void skip_value() {
    skip_ws();
    if (eof()) fail_eof("EOF while parsing a value");
    switch (peek()) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': advance(); return string_body(nullptr);
      case '[': return array([&] { skip_value(); });
      case '{': return object<false>([&](std::string&&, TextPos) { skip_value(); });
      default: {
        if (!starts_number(peek())) fail_here("expected value");
        TextNode scratch;
        // The conversion runs although its result is dropped, because 1e999 is refused for its
        // value, not its shape.
        number(scratch);
      }
    }
  }

  // An outline's child, the white space before it passed.
  TextNode child(Keep k) {
    char c = peek();
    // A container is left empty under Keep::Value too; skip_value() checks its bytes and the span
    // tells where they are. Other scalars go through value() under either choice.
    if (c == '[' || c == '{' || (c == '"' && k == Keep::Place)) {
      TextNode n;
      n.begin = here();
      n.type = c == '[' ? JType::Array : c == '{' ? JType::Object : JType::String;
      skip_value();
      n.end = last();
      return n;
    }
    return value();
  }

  void literal(std::string_view word) {
    // Does not look past the word: in `nullx` the literal succeeds and the `x` is then refused by
    // the caller. `nulx` fails at the `x`, `nul` at the end of the text.
    for (char c : word) {
      if (eof()) fail_eof("EOF while parsing a value");
      if (peek() != c) fail_here("expected ident");
      advance();
    }
  }

  void enter() {
    // Runs before the bracket is consumed, so the fault points at it. With kMaxDepth 128, 127
    // nested containers pass and the 128th is refused. A throw leaves depth_ raised, but it also
    // ends the parse.
    if (++depth_ >= kMaxDepth) fail_here("recursion limit exceeded");
  }

  // At '['; element() reads one element.
  template <class Element>
  void array(Element&& element) {
    enter();
    advance();
    skip_ws();
    if (eof()) fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      --depth_;
      return;
    }
    for (;;) {
      element();
      skip_ws();
      if (eof()) fail_eof("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        // If the text ends after the comma, nothing is thrown here; the next element() reports it
        // as a missing value.
        if (!eof() && peek() == ']') fail_here("trailing comma");
        continue;
      }
      if (peek() == ']') {
        advance();
        --depth_;
        return;
      }
      fail_here("expected `,` or `]`");
    }
  }

  // At '{'; member(key, where the key ends) reads the value after the colon.
  // The key is decoded only when Keys is set.
  template <bool Keys, class Member>
  void object(Member&& member) {
    enter();
    advance();
    skip_ws();
    if (eof()) fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      --depth_;
      return;
    }
    for (;;) {
      skip_ws();
      if (eof()) fail_eof("EOF while parsing an object");
      if (peek() != '"') fail_here("key must be a string");
      advance();
      std::string key;
      string_body(Keys ? &key : nullptr);
      TextPos key_end = last();
      skip_ws();
      if (eof()) fail_eof("EOF while parsing an object");
      if (peek() != ':') fail_here("expected `:`");
      advance();
      member(std::move(key), key_end);
      skip_ws();
      if (eof()) fail_eof("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!eof() && peek() == '}') fail_here("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        --depth_;
        return;
      }
      fail_here("expected `,` or `}`");
    }
  }

  // Splits the code point into six-bit groups, lowest last: U+20AC becomes E2 82 AC. The caller
  // has already ruled out surrogates.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) fail_eof("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail_here("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return v;
  }

  // Length of the well-formed UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_length() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = b(0);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The length test comes before the following bytes are read, so a sequence cut off by the end
    // of the text gives 0.
    if (n == 0 || i_ + n > s_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
      if ((b(k) & 0xC0) != 0x80) return 0;
    // After E0 a second byte below A0 would be an overlong form, and after ED one from A0 up would
    // encode a surrogate.
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
    return n;
  }

  // Bytes from i_ to the closing quote (or the end): the decoded text is
  // never longer, so reserving it spares a long text its regrowth copies.
  std::size_t raw_string_length() const {
    // A backslash takes the next byte with it, so an escaped quote does not end the count.
    std::size_t j = i_;
    while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
    // A text ending in a lone backslash can leave j one past the end, hence the min.
    return std::min(j, s_.size()) - i_;
  }

  // After the opening quote; consumes the closing one. The decoded text
  // goes to `out`, when there is one.
  void string_body(std::string* out) {
    if (out) out->reserve(raw_string_length());
    for (;;) {
      if (eof()) fail_eof("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return;
      }
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        // A run of plain ASCII, taken at once; it holds no line feed.
        std::size_t j = i_ + 1;
        while (j < s_.size()) {
          auto d = static_cast<unsigned char>(s_[j]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++j;
        }
        if (out) out->append(s_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (eof()) fail_eof("EOF while parsing a string");
        char e = peek();
        // The escape letter is consumed before it is judged, so an invalid one is the last byte
        // consumed and fail_eof points at it.
        advance();
        std::string scratch;
        std::string& to = out ? *out : scratch;
        switch (e) {
          case '"': to += '"'; break;
          case '\\': to += '\\'; break;
          case '/': to += '/'; break;
          case 'b': to += '\b'; break;
          case 'f': to += '\f'; break;
          case 'n': to += '\n'; break;
          case 'r': to += '\r'; break;
          case 't': to += '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail_eof("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                fail_eof("unexpected end of hex escape");
              advance();
              advance();
              std::uint32_t lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail_eof("lone leading surrogate in hex escape");
              // Each half of the pair gives ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
              // 0x200, which is U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(to, cp);
            break;
          }
          default: fail_eof("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        if (out) *out += static_cast<char>(c);
        advance();
        continue;
      }
      std::size_t n = utf8_length();
      if (n == 0) fail_here("invalid unicode code point");
      if (out) out->append(s_.substr(i_, n));
      i_ += n;  // no newline inside a multi-byte sequence
    }
  }

  void digits() {
    while (!eof() && peek() >= '0' && peek() <= '9') advance();
  }

  void number(TextNode& n) {
    std::size_t start = i_;
    bool neg = peek() == '-';
    if (neg) advance();
    if (eof()) fail_eof("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!eof() && peek() >= '0' && peek() <= '9') fail_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      fail_here("invalid number");
    }
    std::size_t int_end = i_;
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      advance();
      if (eof()) fail_eof("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      digits();
    }
    long exp_sign = 1;
    // 0 stands for no exponent; exponent digits cannot start at offset 0, since a digit and the
    // `e` come before them.
    std::size_t exp_start = 0;
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) {
        if (peek() == '-') exp_sign = -1;
        advance();
      }
      if (eof()) fail_eof("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      exp_start = i_;
      digits();
    }
    std::string_view all = s_.substr(start, i_ - start);
    if (!is_float) {
      std::uint64_t mag = 0;
      auto digits_text = s_.substr(start + (neg ? 1 : 0), int_end - start - (neg ? 1 : 0));
      auto r = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), mag);
      // A negative value may go down to -2^63, that is -9223372036854775808; one lower falls
      // through to Float.
      bool fits = r.ec == std::errc() && (!neg || mag <= (std::uint64_t{1} << 63));
      if (fits) {
        n.type = JType::Integer;
        // Integer `-0` becomes plain 0, while `-0.0` takes the Float path and keeps its sign.
        n.negative = neg && mag != 0;
        n.magnitude = mag;
        return;
      }
      // Integers beyond 64 bits are read as floating point.
    }
    n.type = JType::Float;
    double d = 0;
    auto r = std::from_chars(all.data(), all.data() + all.size(), d);
    // from_chars reports overflow and underflow with the same code and leaves d unchanged, so the
    // text itself is used to choose between them.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is refused; underflow reads as zero.
      std::size_t int_digits = int_end - start - (neg ? 1 : 0);
      long exp = 0;
      if (exp_start) {
        for (std::size_t k = exp_start; k < i_ && exp < 100000; ++k) exp = exp * 10 + (s_[k] - '0');
      }
      bool leading_zero = s_[start + (neg ? 1 : 0)] == '0';
      // Integer digits plus signed exponent decide: 1e400 gives 1 + 400 = 401 and is refused,
      // 1e-400 gives 1 - 400 = -399 and reads as zero. A lone leading 0 counts as no digits.
      long magnitude = (leading_zero ? 0 : static_cast<long>(int_digits)) + exp_sign * exp;
      if (magnitude > 0) throw ReadError("number out of range", last(), true);
      d = neg ? -0.0 : 0.0;
    }
    n.number = d;
  }
};

}  // namespace

TextNode parse_text(std::string_view text) { return Parser(text).document(); }

TextOutline parse_outline(std::string_view text, const std::function<Keep(std::size_t, std::string_view)>& keep) {
  return Parser(text).outline(keep);
}

std::string_view check_text(std::string_view text) { return Parser(text).check(); }

json to_json(const TextNode& n) {
  switch (n.type) {
    case JType::Null: return nullptr;
    case JType::Bool: return n.boolean;
    case JType::Integer:
      // Non-negative integers go out unsigned, so values above the signed 64-bit range survive.
      if (!n.negative) return n.magnitude;
      // Unsigned wrap-around gives the two's complement: 5 becomes 2^64 - 5, which casts to -5. It
      // also covers a magnitude of 2^63, which has no positive signed form to negate.
      return static_cast<std::int64_t>(0 - n.magnitude);
    case JType::Float: return n.number;
    case JType::String: return n.text;
    case JType::Array: {
      json a = json::array();
      for (const auto& item : n.items) a.push_back(to_json(item));
      return a;
    }
    case JType::Object: {
      json o = json::object();
      for (std::size_t k = 0; k < n.items.size(); ++k) o[n.keys[k]] = to_json(n.items[k]);
      return o;
    }
  }
  return nullptr;
}

json to_json(TextNode&& n) {
  switch (n.type) {
    case JType::String: return std::move(n.text);
    case JType::Array: {
      json a = json::array();
      a.get_ref<json::array_t&>().reserve(n.items.size());
      for (auto& item : n.items) a.push_back(to_json(std::move(item)));
      return a;
    }
    case JType::Object: {
      json o = json::object();
      for (std::size_t k = 0; k < n.items.size(); ++k) o[std::move(n.keys[k])] = to_json(std::move(n.items[k]));
      return o;
    }
    case JType::Null:
    case JType::Bool:
    case JType::Integer:
    case JType::Float: break;
  }
  return to_json(std::as_const(n));
}

std::size_t checked_skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

namespace {

// Just past the closing quote of the string opening at `at`: the first
// quote not escaped, that is, after an even run of backslashes.
std::size_t checked_string_end(std::string_view text, std::size_t at) {
  std::size_t from = at + 1;
  for (;;) {
    std::size_t quote = text.find('"', from);
    // Counts backslashes backwards from the quote, stopping at the opening one. An odd run, as in
    // `a\"`, means this quote is escaped and the search goes on; an even run, as in `a\\"`, means
    // it closes the string.
    std::size_t back = quote;
    while (back > at + 1 && text[back - 1] == '\\') --back;
    if ((quote - back) % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

}  // namespace

std::size_t checked_value_end(std::string_view text, std::size_t at) {
  char c = text[at];
  if (c == '"') return checked_string_end(text, at);
  if (c == '[' || c == '{') {
    // One counter serves both bracket kinds, since checked text is known to pair them.
    int depth = 0;
    for (std::size_t i = at;;) {
      char d = text[i];
      // Strings are jumped over whole, so the bracket inside the string of `["]"]` is not counted.
      if (d == '"') {
        i = checked_string_end(text, i);
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      else if ((d == ']' || d == '}') && --depth == 0) return i + 1;
      ++i;
    }
  }
  // A number or literal runs to the next separator, or to the end of the text when it stands
  // alone.
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' && text[i] != ' ' && text[i] != '\t' &&
         text[i] != '\n' && text[i] != '\r')
    ++i;
  return i;
}

std::string checked_string(std::string_view quoted) {
  // Without a backslash the bytes are already the decoded text, so it is enough to cut off the two
  // quotes.
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  return Parser(quoted).string_value();
}

CheckedNumber checked_number(std::string_view v) {
  CheckedNumber out;
  bool neg = v[0] == '-';
  std::string_view digits = v.substr(neg ? 1 : 0);
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (r.ec == std::errc() && (!neg || mag <= (std::uint64_t{1} << 63))) {
      out.negative = neg && mag != 0;
      out.magnitude = mag;
      return out;
    }
  }
  // Fractions, exponents and integers beyond 64 bits, read as the full
  // parse reads them (underflow as zero).
  TextNode n = parse_text(v);
  out.type = JType::Float;
  out.number = n.number;
  return out;
}

// Dispatches on the first byte, so the value must come without leading white space. The recursion
// is bounded because check_text refuses containers nested kMaxDepth deep.
json checked_to_json(std::string_view v) {
  switch (v[0]) {
    case 'n': return nullptr;
    case 't': return true;
    case 'f': return false;
    case '"': return checked_string(v);
    case '[': {
      json a = json::array();
      // A nested value is scanned once for its end and again by the recursive call, so deep text
      // is read about once per level.
      checked_for_each_element(v, [&](std::string_view e) { a.push_back(checked_to_json(e)); });
      return a;
    }
    case '{': {
      json o = json::object();
      checked_for_each_member(v, [&](std::string_view key, std::string_view value) {
        // The key may be a view of a buffer that the next escaped key overwrites, so it is copied.
        o[std::string(key)] = checked_to_json(value);
      });
      return o;
    }
    default: {
      CheckedNumber n = checked_number(v);
      if (n.type == JType::Float) return n.number;
      if (!n.negative) return n.magnitude;
      return static_cast<std::int64_t>(0 - n.magnitude);
    }
  }
}

// check_text has to run first: the walkers index into the text without testing for its end, and
// checked_to_json needs the outer white space gone. The view passed between them is not kept after
// this call.
json parse_json_text(std::string_view text) { return checked_to_json(check_text(text)); }

}  // namespace pelorix::records

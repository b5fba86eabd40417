/*
 * Two recursive walks turn a reply tree into text, both switching on the reply's kind and reading
 * only the fields that kind fills. One hands the console form to a sink piece by piece; the other
 * appends the one-line form to a Diagnostic that stops at a byte limit. The console walk falls
 * back on the diagnostic one for kinds it has no form for. JSON output runs the console walk
 * twice, first to measure and then to write, so the size is known before output is allocated. The
 * factories at the centre set a kind together with its fields, and the last two functions search
 * or weigh the same tree.
 */
#include "db/redis_reply.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"

namespace pelorix::db {
namespace {

using Kind = RedisReply::Kind;

// Shortest text that reads back as `v`, never in exponent form.
std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation needs at most 309 digits and a sign for the largest doubles, and under 330
  // characters for the tiniest, so to_chars cannot run out of room and its error code is not
  // looked at.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Appends to a diagnostic text until it holds `limit` bytes; what does not
// fit is dropped, so a reply of any size costs a text of at most that.
class Diagnostic {
 public:
  explicit Diagnostic(std::size_t limit) : limit_(limit) {}
  bool full() const { return out_.size() >= limit_; }
  Diagnostic& operator<<(std::string_view s) {
    // The full() test keeps the subtraction from wrapping below zero. With a limit of 8, "int("
    // then "12345" leaves "int(1234", and the closing bracket is dropped.
    if (!full()) out_.append(s.substr(0, limit_ - out_.size()));
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::size_t limit_;
  std::string out_;
};

// Declared ahead because diagnose and list_diagnostic call each other for nested replies.
void diagnose(const RedisReply& r, Diagnostic& out);

// A string literal: double quotes, backslash escapes for quotes,
// backslashes and control characters.
void string_literal(std::string_view s, Diagnostic& out) {
  out << "\"";
  // Start of the ordinary bytes not yet written. They go out in one piece when an escape or the
  // end comes: for a"b that is a, then the escaped quote, then b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size() && !out.full(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8 text
    // would be taken for control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') continue;
    out << s.substr(run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      case '\0': out << "\\0"; break;
      default: {
        char esc[12];
        std::snprintf(esc, sizeof esc, "\\u{%x}", c);
        out << esc;
      }
    }
  }
  if (run < s.size()) out << s.substr(run);
  out << "\"";
}

void list_diagnostic(const std::vector<RedisReply>& items, Diagnostic& out) {
  out << "[";
  for (std::size_t i = 0; i < items.size() && !out.full(); ++i) {
    if (i) out << ", ";
    diagnose(items[i], out);
  }
  out << "]";
}

void diagnose(const RedisReply& r, Diagnostic& out) {
  switch (r.kind) {
    case Kind::Nil: out << "nil"; return;
    case Kind::Integer: out << "int(" << std::to_string(r.integer) << ")"; return;
    case Kind::Bulk:
      if (utf8_valid(r.text)) {
        out << "bulk-string('";
        string_literal(r.text, out);
        out << "')";
        return;
      }
      // Bytes that are not UTF-8 are listed in decimal: FF 61 becomes binary-data([255, 97]).
      out << "binary-data([";
      for (std::size_t i = 0; i < r.text.size() && !out.full(); ++i) {
        if (i) out << ", ";
        out << std::to_string(static_cast<unsigned char>(r.text[i]));
      }
      out << "])";
      return;
    case Kind::Array:
      out << "array(";
      list_diagnostic(r.items, out);
      out << ")";
      return;
    case Kind::Status:
      out << "simple-string(";
      string_literal(r.text, out);
      out << ")";
      return;
    case Kind::Ok: out << "ok"; return;
    case Kind::Map:
      out << "map([";
      // The index steps over keys, two items at a time. Testing i + 1 leaves out a last key
      // without a value and, unlike size() - 1, does not wrap when the map is empty.
      for (std::size_t i = 0; i + 1 < r.items.size() && !out.full(); i += 2) {
        if (i) out << ", ";
        out << "(";
        diagnose(r.items[i], out);
        out << ", ";
        diagnose(r.items[i + 1], out);
        out << ")";
      }
      out << "])";
      return;
    case Kind::Attribute:
      out << "attribute(";
      if (r.items.empty()) out << "nil";
      else diagnose(r.items[0], out);
      out << ")";
      return;
    case Kind::Set:
      out << "set(";
      list_diagnostic(r.items, out);
      out << ")";
      return;
    case Kind::Double: {
      std::string t = double_text(r.number);
      // Marks a whole number as a double, so 3 reads double(3.0); the console form prints plain 3.
      if (std::isfinite(r.number) && t.find('.') == std::string::npos) t += ".0";
      out << "double(" << t << ")";
      return;
    }
    case Kind::Boolean: out << "boolean(" << (r.boolean ? "true" : "false") << ")"; return;
    case Kind::Verbatim:
      out << "verbatim-string(" << r.tag << ",";
      string_literal(r.text, out);
      out << ")";
      return;
    case Kind::BigNumber: out << "big-number(" << r.text << ")"; return;
    case Kind::Push:
      out << "push(" << r.tag << ", ";
      list_diagnostic(r.items, out);
      out << ")";
      return;
    case Kind::Error:
      out << "Server error: `" << r.text;
      if (r.detail) out << ": " << *r.detail;
      out << "`";
      return;
  }
}

}  // namespace

RedisReply RedisReply::of_integer(std::int64_t v) {
  RedisReply r;
  r.kind = Kind::Integer;
  r.integer = v;
  return r;
}

RedisReply RedisReply::bulk(std::string bytes) {
  RedisReply r;
  r.kind = Kind::Bulk;
  r.text = std::move(bytes);
  return r;
}

RedisReply RedisReply::array(std::vector<RedisReply> items) {
  RedisReply r;
  r.kind = Kind::Array;
  r.items = std::move(items);
  return r;
}

RedisReply RedisReply::status(std::string line) {
  RedisReply r;
  // The kind must be chosen before the line is moved away. The match is exact, so "ok" stays a
  // Status.
  r.kind = line == "OK" ? Kind::Ok : Kind::Status;
  r.text = std::move(line);
  return r;
}

RedisReply RedisReply::error(std::string_view line) {
  RedisReply r;
  r.kind = Kind::Error;
  auto blank = line.find(' ');
  // Without a blank, find gives npos and substr takes the whole line, leaving detail unset. "ERR
  // unknown command" splits into "ERR" and "unknown command"; "ERR " gives a detail that is
  // present but empty.
  r.text = std::string(line.substr(0, blank));
  if (blank != std::string_view::npos) r.detail = std::string(line.substr(blank + 1));
  return r;
}

namespace {

// The console text, handed to `out` piece by piece (each piece made
// well-formed by the sink): the same walk gives the text, its JSON form's
// length and its JSON form.
template <class Sink>
void render(const RedisReply& r, Sink& out) {
  switch (r.kind) {
    case Kind::Nil: out("(nil)"); return;
    case Kind::Integer: out(std::to_string(r.integer)); return;
    case Kind::Array:
      // Numbering restarts in each nested array, whose first line follows the outer number
      // directly: [7, [a, b]] gives the lines "1) 7", "2) 1) a" and "2) b". An empty array gives
      // no text.
      for (std::size_t i = 0; i < r.items.size(); ++i) {
        if (i) out("\n");
        out(std::to_string(i + 1));
        out(") ");
        render(r.items[i], out);
      }
      return;
    case Kind::Bulk:
    case Kind::Status:
    case Kind::Verbatim:
    case Kind::BigNumber: out(r.text); return;
    case Kind::Ok: out("OK"); return;
    case Kind::Map: out("<map>"); return;
    case Kind::Double: out(double_text(r.number)); return;
    case Kind::Boolean: out(r.boolean ? "true" : "false"); return;
    case Kind::Attribute:
    case Kind::Set:
    case Kind::Push:
    case Kind::Error: out(redis_reply_diagnostic(r)); return;
  }
}

struct TextSink {
  std::string text;
  void operator()(std::string_view piece) { append_utf8_lossy(text, piece); }
};

// Has to cut and escape exactly as JsonText does, because redis_value_json trusts this count for
// both its cap and its reservation.
struct JsonLength {
  std::size_t bytes = 0;
  void operator()(std::string_view piece) {
    utf8_lossy_pieces(piece, [this](std::string_view p) { bytes += json_escaped_bytes(p); });
  }
};

struct JsonText {
  std::string& out;
  void operator()(std::string_view piece) {
    utf8_lossy_pieces(piece, [this](std::string_view p) { json_escape_append(out, p); });
  }
};

}  // namespace

std::string redis_value_to_text(const RedisReply& r) {
  TextSink out;
  render(r, out);
  return std::move(out.text);
}

std::optional<std::string> redis_value_json(const RedisReply& r, std::size_t max_bytes, std::size_t room) {
  JsonLength length;
  render(r, length);
  // The two quotes count towards the cap: nil is "(nil)", 5 bytes, so 7 in all, and a max_bytes of
  // 6 gives nothing.
  const std::size_t bytes = length.bytes + 2;
  if (bytes > max_bytes) return std::nullopt;
  std::string out;
  out.reserve(bytes + room);
  out += '"';
  JsonText writer{out};
  render(r, writer);
  out += '"';
  return out;
}

std::string redis_reply_diagnostic(const RedisReply& r, std::size_t max_bytes) {
  Diagnostic out(max_bytes);
  diagnose(r, out);
  return out.take();
}

std::size_t weigh(const RedisReply& r) {
  constexpr std::size_t kPerValue = 16;
  constexpr std::size_t cap = kInlineWorkBytes;
  std::size_t total = 0;
  std::vector<const RedisReply*> todo{&r};
  // Both loops test the cap, so neither a deep reply nor a wide array is walked to its end. Below
  // the cap, an array of three integers weighs 16 for itself, 48 as its items are pushed and 48 as
  // they are popped: 112.
  while (!todo.empty() && total < cap) {
    const RedisReply* v = todo.back();
    todo.pop_back();
    total += kPerValue + v->text.size();
    for (auto it = v->items.begin(); it != v->items.end() && total < cap; ++it) {
      todo.push_back(&*it);
      total += kPerValue;
    }
  }
  return total;
}

// The result points into `r` and is valid only while that reply lives unchanged. The recursion
// goes as deep as the arrays nest.
const RedisReply* first_error_in(const RedisReply& r) {
  if (r.kind == Kind::Error) return &r;
  for (const auto& item : r.items)
    if (const auto* e = first_error_in(item)) return e;
  return nullptr;
}

}  // namespace pelorix::db

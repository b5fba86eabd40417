// JsonWriter; see json_writer.hpp.
#include "base/json_writer.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace pelorix {
namespace {

// Text that needs neither escaping nor UTF-8 repair.
bool plain(std::string_view s) {
  // Bytes from 0x80 up fail even in valid UTF-8, so append_string pays for the validity check only
  // when this quick scan fails.
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  return true;
}

void append_string(std::string& out, std::string_view s) {
  if (plain(s)) {
    out += '"';
    out += s;
    out += '"';
  } else if (utf8_valid(s)) {
    // The tree writer's escapes, written in place: a long text is not
    // copied into a value first.
    out += '"';
    json_escape_append(out, s);
    out += '"';
  } else {
    // The U+FFFD repair is the tree writer's own, so the two cannot disagree.
    out += json_dump(json(std::string(s)));
  }
}

}  // namespace

// Bytes needing no escape are copied as whole runs, `run` marking where the pending one starts.
// For `a"b`, i = 1 appends `a` and the escaped quote, sets run to 2, and the last append adds `b`.
void json_escape_append(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
}

// Must mirror the switch in json_escape_append: a short escape adds one byte, the hex form five,
// so a newline plus 0x01 gives 2 + 1 + 5 = 8.
std::size_t json_escaped_bytes(std::string_view s) {
  std::size_t n = s.size();
  for (unsigned char c : s) {
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t': n += 1; break;
      default: n += 5;  // \u00XX
    }
  }
  return n;
}

// A value right after its key takes no comma and leaves first_ alone, since key() has already
// cleared it.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void JsonWriter::open(char c) {
  separate();
  out_ += c;
  first_ = true;
}

// The closed container is now an element of its parent, so one flag serves every depth: in [[],1]
// the 1 gets its comma.
void JsonWriter::close(char c) {
  out_ += c;
  first_ = false;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

void JsonWriter::value(std::string_view s) {
  separate();
  append_string(out_, s);
}

void JsonWriter::value(std::int64_t n) {
  separate();
  // The longest int64 text is 20 characters, sign included, so to_chars cannot run out of room and
  // ec goes unchecked.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
}

void JsonWriter::value(std::uint64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
}

void JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::value(std::nullptr_t) {
  separate();
  out_ += "null";
}

void JsonWriter::value(const json& v) {
  separate();
  out_ += json_dump(v);
}

}  // namespace pelorix

#include "db/redis_reply.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace pelorix::db {
namespace {

using Kind = RedisReply::Kind;

// Shortest text that reads back as `v`, never in exponent form.
std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A string literal: double quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string string_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string list_diagnostic(const std::vector<RedisReply>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += redis_reply_diagnostic(items[i]);
  }
  return out + "]";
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
  r.kind = line == "OK" ? Kind::Ok : Kind::Status;
  r.text = std::move(line);
  return r;
}

RedisReply RedisReply::error(std::string_view line) {
  RedisReply r;
  r.kind = Kind::Error;
  auto blank = line.find(' ');
  r.text = std::string(line.substr(0, blank));
  if (blank != std::string_view::npos) r.detail = std::string(line.substr(blank + 1));
  return r;
}

std::string redis_value_to_text(const RedisReply& r) {
  switch (r.kind) {
    case Kind::Nil: return "(nil)";
    case Kind::Integer: return std::to_string(r.integer);
    case Kind::Bulk: return utf8_lossy(r.text);
    case Kind::Array: {
      std::string out;
      for (std::size_t i = 0; i < r.items.size(); ++i) {
        if (i) out += '\n';
        out += std::to_string(i + 1) + ") " + redis_value_to_text(r.items[i]);
      }
      return out;
    }
    case Kind::Status: return r.text;
    case Kind::Ok: return "OK";
    case Kind::Map: return "<map>";
    case Kind::Double: return double_text(r.number);
    case Kind::Boolean: return r.boolean ? "true" : "false";
    case Kind::Verbatim: return r.text;
    case Kind::BigNumber: return r.text;
    case Kind::Attribute:
    case Kind::Set:
    case Kind::Push:
    case Kind::Error: return redis_reply_diagnostic(r);
  }
  return {};
}

std::string redis_reply_diagnostic(const RedisReply& r) {
  switch (r.kind) {
    case Kind::Nil: return "nil";
    case Kind::Integer: return "int(" + std::to_string(r.integer) + ")";
    case Kind::Bulk: {
      if (utf8_valid(r.text)) return "bulk-string('" + string_literal(r.text) + "')";
      std::string out = "binary-data([";
      for (std::size_t i = 0; i < r.text.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(r.text[i]));
      }
      return out + "])";
    }
    case Kind::Array: return "array(" + list_diagnostic(r.items) + ")";
    case Kind::Status: return "simple-string(" + string_literal(r.text) + ")";
    case Kind::Ok: return "ok";
    case Kind::Map: {
      std::string out = "map([";
      for (std::size_t i = 0; i + 1 < r.items.size(); i += 2) {
        if (i) out += ", ";
        out += "(" + redis_reply_diagnostic(r.items[i]) + ", " + redis_reply_diagnostic(r.items[i + 1]) + ")";
      }
      return out + "])";
    }
    case Kind::Attribute:
      return "attribute(" + (r.items.empty() ? std::string("nil") : redis_reply_diagnostic(r.items[0])) + ")";
    case Kind::Set: return "set(" + list_diagnostic(r.items) + ")";
    case Kind::Double: {
      std::string t = double_text(r.number);
      if (std::isfinite(r.number) && t.find('.') == std::string::npos) t += ".0";
      return "double(" + t + ")";
    }
    case Kind::Boolean: return std::string("boolean(") + (r.boolean ? "true" : "false") + ")";
    case Kind::Verbatim: return "verbatim-string(" + r.tag + "," + string_literal(r.text) + ")";
    case Kind::BigNumber: return "big-number(" + r.text + ")";
    case Kind::Push: return "push(" + r.tag + ", " + list_diagnostic(r.items) + ")";
    case Kind::Error: return "Server error: `" + r.text + (r.detail ? ": " + *r.detail : std::string()) + "`";
  }
  return {};
}

const RedisReply* first_error_in(const RedisReply& r) {
  if (r.kind == Kind::Error) return &r;
  for (const auto& item : r.items)
    if (const auto* e = first_error_in(item)) return e;
  return nullptr;
}

}  // namespace pelorix::db

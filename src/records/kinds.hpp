// Value kinds of record fields and command parameters: how each C++ type is
// read from JSON (strictly: no conversion between JSON kinds), what it is
// called after "expected" in failure messages, and how it is written in the
// value form (a generic JSON value) and the text form (compact JSON text).
//
// Kind<T> provides:
//   static std::string expected();
//   template <class V> static T read(const V& view);   // throws ReadError
//   static json to_value(const T&);
//   static void to_text(const T&, std::string& out);
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/enum_names.hpp"
#include "records/read_error.hpp"
#include "records/value_view.hpp"
#include "base/json.hpp"
#include "base/secret_buffer.hpp"

namespace pelorix::records {

template <class T>
struct Kind;

template <class T>
concept HasKind = requires { Kind<T>::expected(); };

// A field that tells a missing key, a null and a value apart.
template <class T>
struct Tristate {
  enum class State : std::uint8_t { Absent, Null, Value };
  State state = State::Absent;
  T value{};

  bool absent() const { return state == State::Absent; }
  bool is_null() const { return state == State::Null; }
  bool has_value() const { return state == State::Value; }
};

inline void append_json(const json& v, std::string& out) { out += json_dump(v); }

template <class V>
[[noreturn]] void fail_type(const V& v, std::string_view expected) {
  v.fail(invalid_type(describe(v), expected));
}

// Reads an integer of type I, refusing fractions, exponents and other kinds
// (invalid type) and values outside I's range (invalid value).
template <class I, class V>
I read_integer(const V& v, std::string_view expected) {
  if (v.type() != JType::Integer) fail_type(v, expected);
  const bool neg = v.negative();
  const std::uint64_t mag = v.magnitude();
  if (neg) {
    if constexpr (std::is_signed_v<I>) {
      constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<I>::max()) + 1;
      if (mag <= limit) return static_cast<I>(0 - static_cast<std::int64_t>(mag - 1) - 1);
    }
  } else if (mag <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
    return static_cast<I>(mag);
  }
  v.fail(invalid_value(describe_integer(neg, mag), expected));
}

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else return {};
}

template <>
struct Kind<std::string> {
  static std::string expected() { return "a string"; }
  template <class V>
  static std::string read(const V& v) {
    if (v.type() != JType::String) fail_type(v, "a string");
    return v.str();
  }
  static json to_value(const std::string& s) { return s; }
  static void to_text(const std::string& s, std::string& out) { append_json(json(s), out); }
};

// A secret text, wiped when released.
template <>
struct Kind<SecretBuffer> {
  static std::string expected() { return "a string"; }
  template <class V>
  static SecretBuffer read(const V& v) {
    if (v.type() != JType::String) fail_type(v, "a string");
    std::string text(v.str());
    SecretBuffer out{std::string_view(text)};
    wipe_string(text);
    return out;
  }
  static json to_value(const SecretBuffer& s) { return std::string(s.view()); }
  // The steps' own copies are wiped; `out` is the caller's to keep or wipe.
  static void to_text(const SecretBuffer& s, std::string& out) {
    json value = to_value(s);
    std::string text = json_dump(value);
    out += text;
    wipe_string(*value.get_ptr<std::string*>());
    wipe_string(text);
  }
};

template <>
struct Kind<bool> {
  static std::string expected() { return "a boolean"; }
  template <class V>
  static bool read(const V& v) {
    if (v.type() != JType::Bool) fail_type(v, "a boolean");
    return v.boolean();
  }
  static json to_value(bool b) { return b; }
  static void to_text(bool b, std::string& out) { out += b ? "true" : "false"; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !integer_name<I>().empty())
struct Kind<I> {
  static std::string expected() { return std::string(integer_name<I>()); }
  template <class V>
  static I read(const V& v) {
    return read_integer<I>(v, integer_name<I>());
  }
  static json to_value(I i) { return i; }
  static void to_text(I i, std::string& out) { out += std::to_string(i); }
};

// A 32-bit float takes any JSON number, rounded to the nearest float. Both
// written forms give a non-finite value as null; the value form widens to
// double, the text form keeps the float's own shortest digits.
template <>
struct Kind<float> {
  static std::string expected() { return "f32"; }
  template <class V>
  static float read(const V& v) {
    double d = 0;
    if (v.type() == JType::Float) d = v.number();
    else if (v.type() == JType::Integer) d = v.negative() ? -static_cast<double>(v.magnitude()) : static_cast<double>(v.magnitude());
    else fail_type(v, "f32");
    if (std::fabs(d) > std::numeric_limits<float>::max()) return d < 0 ? -INFINITY : INFINITY;
    return static_cast<float>(d);
  }
  static json to_value(float f) {
    if (!std::isfinite(f)) return nullptr;
    return static_cast<double>(f);
  }
  static void to_text(float f, std::string& out) {
    if (!std::isfinite(f)) {
      out += "null";
      return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    out += digits;
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
};

// Any JSON value, held as it came.
template <>
struct Kind<json> {
  static std::string expected() { return "any value"; }
  template <class V>
  static json read(const V& v) {
    return v.to_value();
  }
  static json to_value(const json& j) { return j; }
  static void to_text(const json& j, std::string& out) { append_json(j, out); }
};

template <HasKind T>
struct Kind<std::optional<T>> {
  static std::string expected() { return Kind<T>::expected(); }
  template <class V>
  static std::optional<T> read(const V& v) {
    if (v.type() == JType::Null) return std::nullopt;
    return Kind<T>::read(v);
  }
  static json to_value(const std::optional<T>& o) { return o ? Kind<T>::to_value(*o) : json(nullptr); }
  static void to_text(const std::optional<T>& o, std::string& out) {
    if (o) Kind<T>::to_text(*o, out);
    else out += "null";
  }
};

template <HasKind T>
struct Kind<Tristate<T>> {
  static std::string expected() { return Kind<T>::expected(); }
  template <class V>
  static Tristate<T> read(const V& v) {
    Tristate<T> t;
    if (v.type() == JType::Null) {
      t.state = Tristate<T>::State::Null;
    } else {
      t.value = Kind<T>::read(v);
      t.state = Tristate<T>::State::Value;
    }
    return t;
  }
  static json to_value(const Tristate<T>& t) { return t.has_value() ? Kind<T>::to_value(t.value) : json(nullptr); }
  static void to_text(const Tristate<T>& t, std::string& out) { append_json(to_value(t), out); }
};

template <HasKind T>
struct Kind<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  template <class V>
  static std::vector<T> read(const V& v) {
    if (v.type() != JType::Array) fail_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    v.for_each_element([&](const V& e) { out.push_back(Kind<T>::read(e)); });
    return out;
  }
  static json to_value(const std::vector<T>& xs) {
    json a = json::array();
    for (const auto& x : xs) a.push_back(Kind<T>::to_value(x));
    return a;
  }
  static void to_text(const std::vector<T>& xs, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ',';
      Kind<T>::to_text(xs[i], out);
    }
    out += ']';
  }
};

// An enumeration: its value name as a string, or an object with exactly one
// member named so whose value is null. Stored text of another JSON kind is
// refused as a syntax fault ("expected value").
template <Enumeration E>
struct Kind<E> {
  static constexpr const auto& names = EnumNames<E>::names;
  static std::string expected() { return "string or map"; }

  template <class V>
  static E by_name(const V& where, std::string_view name) {
    if (auto e = enum_by_name<E>(name)) return *e;
    where.fail(unknown_variant(name, names.data(), names.size()));
  }

  template <class V>
  static E read(const V& v) {
    if (v.type() == JType::String) return by_name(v, v.str());
    if (v.type() == JType::Object) {
      if (v.members_up_to(2) != 1) v.fail(invalid_value("map", "map with a single key"));
      std::optional<E> out;
      v.for_each_member([&](std::string_view key, const V& inner, std::size_t k) {
        E e = by_name(v, key);
        if (inner.type() != JType::Null) fail_type(inner, "unit");
        out = e;
      });
      return *out;
    }
    if constexpr (V::kTextPath) v.fail_syntax("expected value");
    fail_type(v, "string or map");
  }
  static json to_value(E e) { return std::string(enum_name(e)); }
  static void to_text(E e, std::string& out) { append_json(to_value(e), out); }
};

}  // namespace pelorix::records

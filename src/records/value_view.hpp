// The two read paths seen through one interface, so that every reader is
// written once: JsonView walks a parsed value (objects hand over one member
// per key, in ascending byte order of the keys, and failures carry no
// position); TextView walks parsed text (members in the order written,
// repeated keys included, failures carry " at line L column C").
// CheckedView reads checked text by the value path's rules without parsing
// it first: what a reader never asks for is never built (a request's
// arguments are read this way).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "records/json_text.hpp"
#include "records/read_error.hpp"
#include "base/json.hpp"

namespace pelorix::records {

class JsonView {
 public:
  static constexpr bool kTextPath = false;
  static constexpr bool kMembersAsWritten = false;
  explicit JsonView(const json& v) : v_(&v) {}

  JType type() const {
    switch (v_->type()) {
      case json::value_t::boolean: return JType::Bool;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned: return JType::Integer;
      case json::value_t::number_float: return JType::Float;
      case json::value_t::string: return JType::String;
      case json::value_t::array: return JType::Array;
      case json::value_t::object: return JType::Object;
      default: return JType::Null;
    }
  }
  bool boolean() const { return v_->get<bool>(); }
  bool negative() const { return v_->is_number_integer() && !v_->is_number_unsigned() && v_->get<std::int64_t>() < 0; }
  std::uint64_t magnitude() const {
    if (v_->is_number_unsigned()) return v_->get<std::uint64_t>();
    auto i = v_->get<std::int64_t>();
    return i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  }
  double number() const { return v_->get<double>(); }
  const std::string& str() const { return v_->get_ref<const std::string&>(); }
  std::size_t size() const { return v_->size(); }
  JsonView at(std::size_t i) const { return JsonView((*v_)[i]); }
  // The members a reader sees, counted no further than `cap`.
  std::size_t members_up_to(std::size_t cap) const { return std::min(v_->size(), cap); }

  template <class F>
  void for_each_element(F&& f) const {
    for (const auto& e : *v_) f(JsonView(e));
  }

  // f(key, value, index) for each member, in ascending byte order of keys.
  template <class F>
  void for_each_member(F&& f) const {
    std::size_t k = 0;
    for (auto it = v_->begin(); it != v_->end(); ++it, ++k) f(std::string_view(it.key()), JsonView(it.value()), k);
  }

  const json& value() const { return *v_; }
  json to_value() const { return *v_; }

  [[noreturn]] void fail(std::string msg) const { throw ReadError(std::move(msg)); }
  [[noreturn]] void fail_end(std::string msg) const { throw ReadError(std::move(msg)); }
  [[noreturn]] void fail_key(std::size_t, std::string msg) const { throw ReadError(std::move(msg)); }

 private:
  const json* v_;
};

class TextView {
 public:
  static constexpr bool kTextPath = true;
  static constexpr bool kMembersAsWritten = false;
  explicit TextView(const TextNode& n) : n_(&n) {}

  JType type() const { return n_->type; }
  bool boolean() const { return n_->boolean; }
  bool negative() const { return n_->negative; }
  std::uint64_t magnitude() const { return n_->magnitude; }
  double number() const { return n_->number; }
  const std::string& str() const { return n_->text; }
  std::size_t size() const { return n_->items.size(); }
  TextView at(std::size_t i) const { return TextView(n_->items[i]); }
  std::size_t members_up_to(std::size_t cap) const { return std::min(n_->items.size(), cap); }

  template <class F>
  void for_each_element(F&& f) const {
    for (const auto& e : n_->items) f(TextView(e));
  }

  // f(key, value, index) for each member, in the order of the text.
  template <class F>
  void for_each_member(F&& f) const {
    for (std::size_t k = 0; k < n_->items.size(); ++k) f(std::string_view(n_->keys[k]), TextView(n_->items[k]), k);
  }

  json to_value() const { return to_json(*n_); }

  // A wrong scalar is reported where it ends, a wrong container where it opens.
  [[noreturn]] void fail(std::string msg) const {
    bool container = n_->type == JType::Array || n_->type == JType::Object;
    throw ReadError(std::move(msg), container ? n_->begin : n_->end);
  }
  [[noreturn]] void fail_end(std::string msg) const { throw ReadError(std::move(msg), n_->end); }
  [[noreturn]] void fail_key(std::size_t k, std::string msg) const { throw ReadError(std::move(msg), n_->key_ends[k]); }
  // Syntax-class failure at the value's first byte (surplus array elements).
  [[noreturn]] void fail_syntax(std::string msg) const { throw ReadError(std::move(msg), n_->begin, true); }

 private:
  const TextNode* n_;
};

// One value of checked text (records/json_text.hpp), read by the value
// path's rules: an object's last member under a key is the one that counts,
// and members are handed over in ascending byte order of their keys.
// Nothing is parsed ahead: a text is decoded when asked for, an array's
// elements are visited in place, and a record takes its own members out of
// an object (kMembersAsWritten), passing every other member by unread.
class CheckedView {
 public:
  static constexpr bool kTextPath = false;
  static constexpr bool kMembersAsWritten = true;
  // `value` is one checked value's own text, without white space around it.
  explicit CheckedView(std::string_view value) : s_(value) {}

  JType type() const {
    switch (s_[0]) {
      case 'n': return JType::Null;
      case 't':
      case 'f': return JType::Bool;
      case '"': return JType::String;
      case '[': return JType::Array;
      case '{': return JType::Object;
      default: return checked_number(s_).type;
    }
  }
  bool boolean() const { return s_[0] == 't'; }
  bool negative() const { return checked_number(s_).negative; }
  std::uint64_t magnitude() const { return checked_number(s_).magnitude; }
  double number() const { return checked_number(s_).number; }
  // Decoded anew on each call, and handed over: a long text is made once.
  std::string str() const { return checked_string(s_); }

  // Arrays: the element count; objects: the number of distinct keys.
  std::size_t size() const {
    if (s_[0] == '{') return distinct_keys(SIZE_MAX);
    std::size_t n = 0;
    checked_for_each_element(s_, [&](std::string_view) { ++n; });
    return n;
  }
  std::size_t members_up_to(std::size_t cap) const { return distinct_keys(cap); }
  CheckedView at(std::size_t i) const {
    std::string_view found;
    std::size_t k = 0;
    checked_for_each_element(s_, [&](std::string_view e) {
      if (k++ == i) found = e;
    });
    return CheckedView(found);
  }

  template <class F>
  void for_each_element(F&& f) const {
    checked_for_each_element(s_, [&](std::string_view e) { f(CheckedView(e)); });
  }

  // f(key, value) for every member in the order written, repeated keys
  // included: for readers that keep only what they name.
  template <class F>
  void for_each_member_as_written(F&& f) const {
    checked_for_each_member(s_, [&](std::string_view key, std::string_view value) { f(key, CheckedView(value)); });
  }

  // f(key, value, index) for each key's last member, in ascending byte
  // order of keys. Holds every distinct key meanwhile: for readers that
  // take all members.
  template <class F>
  void for_each_member(F&& f) const {
    std::map<std::string, std::string_view> last;
    checked_for_each_member(s_, [&](std::string_view key, std::string_view value) { last[std::string(key)] = value; });
    std::size_t k = 0;
    for (const auto& [key, value] : last) f(std::string_view(key), CheckedView(value), k++);
  }

  // The last member under `key`, if any.
  std::optional<CheckedView> member(std::string_view key) const {
    std::optional<CheckedView> found;
    checked_for_each_member(s_, [&](std::string_view k, std::string_view value) {
      if (k == key) found.emplace(value);
    });
    return found;
  }

  std::string_view text() const { return s_; }
  json to_value() const { return checked_to_json(s_); }

  [[noreturn]] void fail(std::string msg) const { throw ReadError(std::move(msg)); }
  [[noreturn]] void fail_end(std::string msg) const { throw ReadError(std::move(msg)); }
  [[noreturn]] void fail_key(std::size_t, std::string msg) const { throw ReadError(std::move(msg)); }

 private:
  // Distinct keys of an object, counted no further than `cap`; holds at most
  // `cap` keys meanwhile.
  std::size_t distinct_keys(std::size_t cap) const {
    std::set<std::string, std::less<>> seen;
    checked_for_each_member(s_, [&](std::string_view key, std::string_view) {
      if (seen.size() < cap) seen.emplace(key);
    });
    return seen.size();
  }

  std::string_view s_;
};

// The found-value description used by "invalid type" messages.
template <class V>
std::string describe(const V& v) {
  switch (v.type()) {
    case JType::Null: return "null";
    case JType::Bool: return describe_bool(v.boolean());
    case JType::Integer: return describe_integer(v.negative(), v.magnitude());
    case JType::Float: return describe_float(v.number());
    case JType::String: return describe_string(v.str());
    case JType::Array: return "sequence";
    case JType::Object: return "map";
  }
  return "null";
}

}  // namespace pelorix::records

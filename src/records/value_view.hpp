// The two read paths seen through one interface, so that every reader is
// written once: JsonView walks a parsed value (objects hand over one member
// per key, in ascending byte order of the keys, and failures carry no
// position); TextView walks parsed text (members in the order written,
// repeated keys included, failures carry " at line L column C").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/json_text.hpp"
#include "records/read_error.hpp"
#include "server/json.hpp"

namespace pelorix::records {

class JsonView {
 public:
  static constexpr bool kTextPath = false;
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
  explicit TextView(const TextNode& n) : n_(&n) {}

  JType type() const { return n_->type; }
  bool boolean() const { return n_->boolean; }
  bool negative() const { return n_->negative; }
  std::uint64_t magnitude() const { return n_->magnitude; }
  double number() const { return n_->number; }
  const std::string& str() const { return n_->text; }
  std::size_t size() const { return n_->items.size(); }
  TextView at(std::size_t i) const { return TextView(n_->items[i]); }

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

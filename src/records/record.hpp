// Records declared once as a table of fields; the keyed reader, the array
// reader and both writers come from that table.
//
// A record type R declares
//   static constexpr std::string_view record_name = "ProbeArgs";
//   static const auto& fields() {
//     static const auto f = records::fields(
//         records::field("host", &ProbeArgs::host),             // required
//         records::field("timeoutMs", &ProbeArgs::timeout_ms),  // std::optional: none when absent
//         records::field("stream", &X::stream, true),           // defaulted (both forms)
//         records::defaulted("groups", &X::groups));            // defaulted to T{}
//     return f;
//   }
// Presence follows from the member's type and the declaration:
//   plain T, no default    required in both forms;
//   std::optional<T>        keyed: absent or null is none; array: its element
//                           must be there (null for none) unless defaulted;
//   Tristate<T>             absent / null / value; an array may end before it;
//   with a default          absent takes the default, in both forms; null is
//                           refused unless T itself takes null.
// Keys match byte for byte, one spelling each; other keys are skipped.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/json_text.hpp"
#include "records/kinds.hpp"
#include "records/read_error.hpp"
#include "records/value_view.hpp"
#include "base/json.hpp"

namespace pelorix::records {

struct NoDefault {};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_tristate_v = false;
template <class T>
inline constexpr bool is_tristate_v<Tristate<T>> = true;

template <class R, class T, class D>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view key;
  T R::*member;
  D fallback;
  bool omit_when_none = false;  // writers leave the key out when it holds none

  static constexpr bool has_default = !std::is_same_v<D, NoDefault> || is_tristate_v<T>;
  static constexpr bool required_keyed = !has_default && !is_optional_v<T>;

  void apply_default(R& out) const {
    if constexpr (!std::is_same_v<D, NoDefault>) out.*member = fallback;
  }
  bool is_none(const R& r) const {
    if constexpr (is_optional_v<T>) return !(r.*member).has_value();
    else if constexpr (std::is_same_v<T, json>) return (r.*member).is_null();
    else return false;
  }
};

template <class R, class T>
constexpr auto field(std::string_view key, T R::*member) {
  return Field<R, T, NoDefault>{key, member, {}};
}
template <class R, class T, class D>
auto field(std::string_view key, T R::*member, D fallback) {
  return Field<R, T, T>{key, member, T(std::move(fallback))};
}
template <class R, class T>
auto defaulted(std::string_view key, T R::*member) {
  return Field<R, T, T>{key, member, T{}};
}
// The writers leave this field's key out when it holds none.
template <class F>
F omit_none(F f) {
  f.omit_when_none = true;
  return f;
}

template <class... F>
auto fields(F... f) {
  return std::tuple<F...>(std::move(f)...);
}

template <class R>
concept Record = requires {
  { R::record_name } -> std::convertible_to<std::string_view>;
  R::fields();
};

template <Record R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::fields())>>;
}

template <Record R>
std::string record_description() {
  return "struct " + std::string(R::record_name);
}

// "struct X with N elements" ("1 element" for a single field).
template <Record R>
std::string array_description() {
  constexpr auto n = field_count<R>();
  return record_description<R>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Index of the field whose key is exactly `key`, or field_count<R>() for any
// other key. Compares lengths first; allocates nothing.
template <Record R>
std::size_t match_key(std::string_view key) {
  std::size_t found = field_count<R>();
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((found == field_count<R>() && f.key.size() == key.size() && f.key == key ? (found = i) : 0, ++i), ...);
      },
      R::fields());
  return found;
}

namespace detail {

// Calls fn(field) for the field at runtime position `idx`.
template <Record R, class Fn>
void visit_field(std::size_t idx, Fn&& fn) {
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == idx ? (fn(f), 0) : 0), ...); }, R::fields());
}

template <class F, class V>
void read_into(const F& f, typename F::record_type& out, const V& v) {
  out.*(f.member) = Kind<typename F::value_type>::read(v);
}

// Field indices in ascending byte order of their keys: the order in which a
// parsed object hands its members over.
template <Record R>
const auto& fields_by_key() {
  static const auto order = [] {
    std::array<std::string_view, field_count<R>()> keys{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, R::fields());
    std::array<std::size_t, field_count<R>()> idx{};
    for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = k;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return idx;
  }();
  return order;
}

}  // namespace detail

// Reads R from either form. Keyed: members in the view's order; a failing
// member ends the read; then required fields missing are reported in
// declaration order. Array: by position; a defaulted field may be left off,
// any other gives "invalid length i"; surplus elements are refused after
// every field was read (and passed by unread).
template <Record R, class V>
R read_record(const V& v) {
  constexpr std::size_t n = field_count<R>();
  R out{};
  if (v.type() == JType::Object) {
    std::bitset<n> seen;
    if constexpr (V::kMembersAsWritten) {
      // The value path over text: each field's last member counts, and the
      // fields are read in the order a parsed object would hand them over;
      // members of other keys are passed by unread.
      std::array<std::optional<V>, n> last;
      v.for_each_member_as_written([&](std::string_view key, const V& value) {
        if (std::size_t idx = match_key<R>(key); idx < n) last[idx].emplace(value);
      });
      for (std::size_t idx : detail::fields_by_key<R>()) {
        if (!last[idx]) continue;
        detail::visit_field<R>(idx, [&](const auto& f) { detail::read_into(f, out, *last[idx]); });
        seen[idx] = true;
      }
    } else {
      v.for_each_member([&](std::string_view key, const V& value, std::size_t k) {
        std::size_t idx = match_key<R>(key);
        if (idx == n) return;
        if (seen[idx]) v.fail_key(k, duplicate_field(key));
        detail::visit_field<R>(idx, [&](const auto& f) { detail::read_into(f, out, value); });
        seen[idx] = true;
      });
    }
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto finish = [&](const auto& fld) {
            if (!seen[i]) {
              if constexpr (std::remove_cvref_t<decltype(fld)>::required_keyed) v.fail_end(missing_field(fld.key));
              fld.apply_default(out);
            }
            ++i;
          };
          (finish(f), ...);
        },
        R::fields());
    return out;
  }
  if (v.type() == JType::Array) {
    std::size_t len = 0;
    v.for_each_element([&](const V& e) {
      if (len < n) detail::visit_field<R>(len, [&](const auto& f) { detail::read_into(f, out, e); });
      ++len;
    });
    std::size_t p = 0;
    std::apply(
        [&](const auto&... f) {
          auto fill = [&](const auto& fld) {
            if (p >= len) {
              if constexpr (std::remove_cvref_t<decltype(fld)>::has_default) fld.apply_default(out);
              else v.fail_end(invalid_length(p, array_description<R>()));
            }
            ++p;
          };
          (fill(f), ...);
        },
        R::fields());
    if (len > n) {
      if constexpr (V::kTextPath) v.at(n).fail_syntax("trailing characters");
      else v.fail(invalid_length(len, "fewer elements in array"));
    }
    return out;
  }
  fail_type(v, record_description<R>());
}

// The value form: a generic object (keys end up sorted when printed).
template <Record R>
json record_to_value(const R& r) {
  json o = json::object();
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& fld) {
          if (fld.omit_when_none && fld.is_none(r)) return;
          o[std::string(fld.key)] = Kind<typename std::remove_cvref_t<decltype(fld)>::value_type>::to_value(r.*(fld.member));
        };
        (put(f), ...);
      },
      R::fields());
  return o;
}

// The text form: compact JSON text, members in declaration order.
template <Record R>
void record_to_text(const R& r, std::string& out) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& fld) {
          if (fld.omit_when_none && fld.is_none(r)) return;
          if (!first) out += ',';
          first = false;
          append_json(json(std::string(fld.key)), out);
          out += ':';
          Kind<typename std::remove_cvref_t<decltype(fld)>::value_type>::to_text(r.*(fld.member), out);
        };
        (put(f), ...);
      },
      R::fields());
  out += '}';
}

template <Record R>
struct Kind<R> {
  static std::string expected() { return record_description<R>(); }
  template <class V>
  static R read(const V& v) {
    return read_record<R>(v);
  }
  static json to_value(const R& r) { return record_to_value(r); }
  static void to_text(const R& r, std::string& out) { record_to_text(r, out); }
};

// Value path: reads T (a record or any kind) from a parsed value.
template <HasKind T>
T read_value(const json& v) {
  return Kind<T>::read(JsonView(v));
}

// Text path: reads T from JSON text; failures carry their position.
template <HasKind T>
T read_text(std::string_view text) {
  TextNode root = parse_text(text);
  return Kind<T>::read(TextView(root));
}

template <HasKind T>
json to_value(const T& v) {
  return Kind<T>::to_value(v);
}

template <HasKind T>
std::string to_text(const T& v) {
  std::string out;
  Kind<T>::to_text(v, out);
  return out;
}

}  // namespace pelorix::records

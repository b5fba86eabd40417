// Command parameters: each command body is an ordinary coroutine whose
// parameters after the CallRecord are its decoded arguments, e.g.
//
//   awaitable<json> terminal_resize(const CallRecord& call, std::string tab_id,
//                                   std::uint16_t cols, std::uint16_t rows,
//                                   std::optional<std::string> client_id);
//
// and its family file binds it with the camelCase keys, one per parameter, in
// order:
//
//   bind<terminal_resize, "tabId", "cols", "rows", "clientId">("terminal_resize", "null")
//
// The kind of each parameter is its C++ type (std::string text, bool,
// std::uint16_t/std::uint32_t/std::uint64_t/std::int32_t/std::int64_t,
// Usize, std::vector<std::string>, a record, ConfirmDecision, Channel,
// NullableText, std::optional<K> for K?). The snake_case key is derived from
// the camelCase one when the table is compiled. When the handler first runs,
// every parameter is decoded in order before the body is called; the first
// failure ends the call with BadParam "参数 {camelKey}: {reason}".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "records/kinds.hpp"
#include "records/record.hpp"
#include "base/command.hpp"
#include "base/error.hpp"
#include "base/hub_emitter.hpp"
#include "base/runtime.hpp"

namespace pelorix::records {

// An unsigned size parameter; called "usize" in messages.
struct Usize {
  std::size_t value = 0;
};

template <>
struct Kind<Usize> {
  static std::string expected() { return "usize"; }
  template <class V>
  static Usize read(const V& v) {
    return Usize{read_integer<std::uint64_t>(v, "usize")};
  }
  static json to_value(Usize u) { return u.value; }
  static void to_text(Usize u, std::string& out) { out += std::to_string(u.value); }
};

// Optional text whose empty value is meaningful to the body (group_update's
// parentId: absent keeps, "" clears, a text sets). Null reads as absent.
struct NullableText {
  std::optional<std::string> text;
};

template <>
struct Kind<NullableText> {
  static std::string expected() { return "a string"; }
  template <class V>
  static NullableText read(const V& v) {
    return NullableText{Kind<std::optional<std::string>>::read(v)};
  }
  static json to_value(const NullableText& t) { return t.text ? json(*t.text) : json(nullptr); }
  static void to_text(const NullableText& t, std::string& out) { append_json(to_value(t), out); }
};

// The member of `args` for a parameter: the last camelCase member, else the
// last snake_case one, else null; a non-object `args` is used whole.
CheckedView argument_value(const CallArgs& args, std::string_view key, std::string_view snake_key);

// A channel parameter: a text id, or an object with `id` (else `channelId`)
// holding a text or a non-negative integer. Never taken from a non-object
// `args`.
Channel decode_channel(const CallRecord& call, const ParamSpec& spec);

template <class T>
T decode_param(const CallRecord& call, const ParamSpec& spec) {
  if constexpr (std::is_same_v<T, Channel>) {
    return decode_channel(call, spec);
  } else {
    try {
      return Kind<T>::read(argument_value(call.args, spec.key, spec.snake_key));
    } catch (const ReadError& e) {
      throw_bad_param(spec.key, e.message());
    }
  }
}

// The kind of a parameter type as the command list names it.
template <class T>
struct ParamKindName {
  static constexpr std::string_view base() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_same_v<T, Usize>) return "usize";
    else if constexpr (std::is_same_v<T, Channel>) return "channel";
    else if constexpr (std::is_same_v<T, NullableText>) return "nullable text";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "list of texts";
    else if constexpr (Enumeration<T>) return EnumNames<T>::type_name;
    else if constexpr (Record<T>) return T::record_name;
    else return integer_name<T>();
  }
  static constexpr bool optional = std::is_same_v<T, NullableText>;
};
template <class T>
struct ParamKindName<std::optional<T>> {
  static constexpr std::string_view base() { return ParamKindName<T>::base(); }
  static constexpr bool optional = true;
};

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  static constexpr std::size_t size() { return N - 1; }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// `tabId` -> `tab_id`, computed at compile time.
template <FixedString Key>
struct SnakeKey {
  static constexpr std::size_t upper = [] {
    std::size_t n = 0;
    for (char c : Key.view()) n += (c >= 'A' && c <= 'Z');
    return n;
  }();
  static constexpr std::array<char, Key.size() + upper> chars = [] {
    std::array<char, Key.size() + upper> out{};
    std::size_t j = 0;
    for (char c : Key.view()) {
      if (c >= 'A' && c <= 'Z') {
        out[j++] = '_';
        out[j++] = ascii_lower(c);
      } else {
        out[j++] = c;
      }
    }
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size()};
};

// A body yields a JSON value, or a CommandResult when it may give ready text.
template <class F>
struct BodySignature;
template <class R, class... Ts>
struct BodySignature<awaitable<R> (*)(const CallRecord&, Ts...)> {
  static_assert(std::is_same_v<R, json> || std::is_same_v<R, CommandResult>, "a body yields json or CommandResult");
  using params = std::tuple<std::remove_cvref_t<Ts>...>;
};

// No two parameters of a command share a key: each member of `args` serves
// one parameter at most.
template <FixedString... Keys>
constexpr bool keys_distinct() {
  constexpr std::size_t n = sizeof...(Keys);
  if constexpr (n < 2) {
    return true;
  } else {
    constexpr std::array<std::string_view, n> camel{Keys.view()...};
    constexpr std::array<std::string_view, n> snake{SnakeKey<Keys>::value...};
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = a + 1; b < n; ++b)
        if (camel[a] == camel[b] || camel[a] == snake[b] || snake[a] == camel[b] || snake[a] == snake[b])
          return false;
    return true;
  }
}

template <auto Body, FixedString... Keys>
struct CommandBinding {
  using Params = typename BodySignature<decltype(Body)>::params;
  static_assert(std::tuple_size_v<Params> == sizeof...(Keys), "one key per body parameter");
  static_assert(keys_distinct<Keys...>(), "every parameter has keys of its own");

  template <std::size_t... I>
  static constexpr auto make_specs(std::index_sequence<I...>) {
    return std::array<ParamSpec, sizeof...(I)>{
        ParamSpec{Keys.view(), SnakeKey<Keys>::value, ParamKindName<std::tuple_element_t<I, Params>>::base(),
                  ParamKindName<std::tuple_element_t<I, Params>>::optional}...};
  }
  static constexpr auto specs = make_specs(std::make_index_sequence<sizeof...(Keys)>{});

  template <std::size_t... I>
  static Params decode(const CallRecord& call, std::index_sequence<I...>) {
    // Braced initialisation runs the decoders left to right.
    return Params{decode_param<std::tuple_element_t<I, Params>>(call, specs[I])...};
  }

  static awaitable<CommandResult> handler(const CallRecord& call) {
    Params params = decode(call, std::make_index_sequence<sizeof...(Keys)>{});
    // The request's text is not needed past here; a long call should not
    // hold it.
    call.args.release();
    auto result = co_await std::apply([&](auto&... p) { return Body(call, std::move(p)...); }, params);
    co_return CommandResult(std::move(result));
  }
};

// A table entry for `name`, whose handler decodes the keys' parameters and
// then runs Body. `result` names the result kind, for the table's readers.
template <auto Body, FixedString... Keys>
CommandFn bind(std::string_view name, std::string_view result) {
  using B = CommandBinding<Body, Keys...>;
  return CommandFn{name, &B::handler, std::span<const ParamSpec>(B::specs), result};
}

}  // namespace pelorix::records

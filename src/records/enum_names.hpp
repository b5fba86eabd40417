// Enumerations known by name. EnumNames<E> gives `type_name` and `names`
// (indexed by the enumerator's value); the record reader and writers use
// the table, and so does any code that turns a stored or sent text into E,
// so a name is written in one place only. Kept apart from kinds.hpp so that
// headers which only name an enumeration need no JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace pelorix::records {

template <class E>
struct EnumNames;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// The enumerator whose name is exactly `name` (bytewise: no case folding,
// no trimming), or none.
template <Enumeration E>
constexpr std::optional<E> enum_by_name(std::string_view name) noexcept {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

template <Enumeration E>
constexpr std::string_view enum_name(E e) noexcept {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

}  // namespace pelorix::records

// Text steps the guard's classifiers share: Unicode white space, words,
// and the preparing of a segment for the rule pass (case folding is
// ASCII's, base/ascii.hpp).
//
// White space is the Unicode White_Space set (tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). A word is a maximal run of anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace pelorix::ai {

// Whether `w` is one of the words of `list`.
template <std::size_t N>
constexpr bool guard_one_of(const std::string_view (&list)[N], std::string_view w) {
  for (auto item : list)
    if (item == w) return true;
  return false;
}

// Byte length of the white-space code point at s[i], 0 when there is none.
std::size_t guard_space_at(std::string_view s, std::size_t i);
std::string_view guard_trim(std::string_view s);
std::string_view guard_first_word(std::string_view s);
std::vector<std::string_view> guard_words(std::string_view s);

// A segment ready for the rules: normalised, lowercased, and stripped of a
// leading `sudo ` or `doas ` (each written with a plain space), repeatedly.
std::string guard_prepare_segment(std::string_view segment);

// `s` with every run of white space that the patterns' `\s` would not see
// (vertical tab, the non-ASCII spaces) turned into one plain space; none when
// `s` holds no such run.
std::optional<std::string> guard_plain_spaces(std::string_view s);

}  // namespace pelorix::ai

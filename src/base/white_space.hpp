// Trimming by the Unicode White_Space property, which is what names and
// passphrases are trimmed by (ASCII-only trimming would keep U+3000 etc.).
#pragma once

#include <string_view>

namespace pelorix {

// `s` without leading White_Space code points.
std::string_view trim_start_white_space(std::string_view s);
// `s` without leading and trailing White_Space code points.
std::string_view trim_white_space(std::string_view s);

}  // namespace pelorix

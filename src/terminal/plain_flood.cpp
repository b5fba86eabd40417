// Plain-text floods (see plain_flood.hpp).
#include "terminal/plain_flood.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelorix::terminal {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Position of the last `c` in text[0, end), or npos.
std::size_t last_of(std::string_view text, char c, std::size_t end) {
  const void* at = memrchr(text.data(), c, end);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : npos;
}

// Position of the n-th `c` counted back from text[0, end), or npos.
std::size_t nth_last_of(std::string_view text, char c, std::size_t end, std::size_t n) {
  std::size_t at = end;
  for (; n > 0; --n) {
    at = last_of(text, c, at);
    if (at == npos) return npos;
  }
  return at;
}

// Whether the first character printed from `at` on (past tabs, line feeds
// and carriage returns) is printable ASCII or from U+4000..U+9FFF (lead
// bytes E4..E9), neither of which combines with the character before it.
bool starts_with_a_base_character(std::string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    return (c >= 0x20 && c < 0x7F) || (c >= 0xE4 && c <= 0xE9);
  }
  return true;
}

}  // namespace

std::size_t find_screen_control(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  for (;;) {
    std::size_t stop = n;
#if defined(__SSE2__)
    // Sixteen bytes at a time: floods are almost all plain, and only a
    // flagged block is looked at byte by byte. 0xC2 is flagged as the
    // possible start of a C1 control.
    const __m128i c0_max = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    const __m128i del = _mm_set1_epi8(0x7F), c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i c0 = _mm_cmpeq_epi8(_mm_min_epu8(v, c0_max), v);
      const __m128i allowed =
          _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
      const __m128i odd = _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c2));
      if (_mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(allowed, c0), odd)) != 0) break;
    }
    stop = std::min(n, i + 16);
#endif
    for (; i < stop; ++i) {
      if (!is_plain_byte(p[i])) return i;
      if (p[i] == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return i;
    }
    if (i >= n) return npos;
  }
}

std::size_t plain_flood_skip(std::string_view run, std::uint16_t rows) {
  if (rows == 0) return 0;
  std::size_t after = nth_last_of(run, '\n', run.size(), rows);
  if (after == npos) return 0;
  // A few carriage returns are tried for Q; a flood whose lines all start
  // with other characters is simply fed in full.
  std::size_t q = after;
  for (int tries = 0;; ++tries) {
    q = last_of(run, '\r', q);
    if (q == npos || tries == 8) return 0;
    if (starts_with_a_base_character(run, q + 1)) break;
  }
  std::size_t from = nth_last_of(run, '\n', q, 2 * static_cast<std::size_t>(rows) - 1);
  return from == npos ? 0 : from;
}

}  // namespace pelorix::terminal

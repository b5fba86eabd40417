// Code-point indexes of the legacy Chinese character sets, built once per
// process from glibc iconv ("GB18030" and "BIG5-HKSCS"). The streaming
// decoders own the byte-sequence rules (error recovery, carrying a split
// character between chunks) and only look complete sequences up here, so
// iconv's own incomplete-input handling never decides where output stops.
#pragma once

#include <cstdint>
#include <span>

namespace pelorix::terminal {

// gb18030 two-byte pointers: (lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41)).
inline constexpr std::uint32_t kGbTwoBytePointers = 126 * 190;
// gb18030 four-byte pointers that land in the Basic Multilingual Plane.
inline constexpr std::uint32_t kGbFourByteBmpPointers = 39420;
// Big5 pointers: (lead - 0x81) * 157 + (trail - (trail < 0x7F ? 0x40 : 0x62)).
inline constexpr std::uint32_t kBig5Pointers = 126 * 157;

// Each entry is the code point of that pointer, 0 when it has none.
std::span<const std::uint16_t> gb18030_two_byte_index();
std::span<const std::uint16_t> gb18030_four_byte_bmp_index();
std::span<const std::uint32_t> big5_index();

}  // namespace pelorix::terminal

// Builds the legacy indexes of legacy_index.hpp by converting every possible
// byte sequence once with iconv; the tables are then read without locks.
#include "terminal/legacy_index.hpp"

#include <iconv.h>

#include <cstring>
#include <limits>
#include <vector>

namespace pelorix::terminal {
namespace {

// Converts one byte sequence with `cd` and returns its code points (empty
// when iconv rejects or cannot finish it). Resets `cd` before and flushes it
// after, so stateful converters see each sequence on its own.
std::vector<std::uint32_t> convert_one(iconv_t cd, const unsigned char* bytes, std::size_t len) {
  char in[4];
  std::memcpy(in, bytes, len);
  std::uint32_t out[8];
  char* inp = in;
  std::size_t inleft = len;
  auto* outp = reinterpret_cast<char*>(out);
  std::size_t outleft = sizeof(out);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1) || inleft != 0) return {};
  if (iconv(cd, nullptr, nullptr, &outp, &outleft) == static_cast<std::size_t>(-1)) return {};
  std::size_t n = (sizeof(out) - outleft) / sizeof(std::uint32_t);
  return {out, out + n};
}

// Fills one index: entry i is the single code point that make_bytes(i) maps
// to, or 0. Sequences that give several code points are left 0 here; the
// decoder handles the few that must.
template <class T, class MakeBytes>
std::vector<T> build_index(const char* charset, std::uint32_t count, MakeBytes make_bytes) {
  std::vector<T> table(count, 0);
  iconv_t cd = iconv_open("UTF-32LE", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return table;  // every lookup then yields U+FFFD
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char bytes[4];
    std::size_t len = make_bytes(i, bytes);
    if (len == 0) continue;
    auto cps = convert_one(cd, bytes, len);
    if (cps.size() == 1 && cps[0] <= std::numeric_limits<T>::max()) table[i] = static_cast<T>(cps[0]);
  }
  iconv_close(cd);
  return table;
}

std::size_t gb_two_byte_sequence(std::uint32_t pointer, unsigned char* out) {
  std::uint32_t trail = pointer % 190;
  out[0] = static_cast<unsigned char>(0x81 + pointer / 190);
  out[1] = static_cast<unsigned char>(trail + (trail < 0x3F ? 0x40 : 0x41));
  return 2;
}

std::size_t gb_four_byte_sequence(std::uint32_t pointer, unsigned char* out) {
  out[0] = static_cast<unsigned char>(0x81 + pointer / 12600);
  out[1] = static_cast<unsigned char>(0x30 + pointer / 1260 % 10);
  out[2] = static_cast<unsigned char>(0x81 + pointer / 10 % 126);
  out[3] = static_cast<unsigned char>(0x30 + pointer % 10);
  return 4;
}

std::size_t big5_sequence(std::uint32_t pointer, unsigned char* out) {
  std::uint32_t trail = pointer % 157;
  out[0] = static_cast<unsigned char>(0x81 + pointer / 157);
  out[1] = static_cast<unsigned char>(trail + (trail < 0x3F ? 0x40 : 0x62));
  return 2;
}

}  // namespace

std::span<const std::uint16_t> gb18030_two_byte_index() {
  static const auto table = build_index<std::uint16_t>("GB18030", kGbTwoBytePointers, gb_two_byte_sequence);
  return table;
}

std::span<const std::uint16_t> gb18030_four_byte_bmp_index() {
  static const auto table =
      build_index<std::uint16_t>("GB18030", kGbFourByteBmpPointers, gb_four_byte_sequence);
  return table;
}

std::span<const std::uint32_t> big5_index() {
  static const auto table = build_index<std::uint32_t>("BIG5-HKSCS", kBig5Pointers, big5_sequence);
  return table;
}

}  // namespace pelorix::terminal

// The value of one hexadecimal digit, shared by the URL decoders of the
// routes (each decodes by its own rules).
#pragma once

namespace pelorix {

// 0-15, or -1 when `c` is not a hexadecimal digit of either case.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pelorix

// Base64 in its three forms (padded standard for stored values, unpadded
// for fingerprints, URL-safe unpadded for tokens): round trips, the known
// texts, and the strictness that keeps one text per byte string.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"

namespace pelorix {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsEveryTailLength) {
  for (Base64Form form : {kBase64Standard, kBase64Unpadded, kBase64UrlUnpadded}) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 7; ++n) {
      std::string text = base64_encode(data, form);
      EXPECT_EQ(text.size(), base64_encoded_size(data.size(), form));
      EXPECT_EQ(base64_decode(text, form), data) << n;
      data.push_back(static_cast<std::uint8_t>(0xF0 + n));
    }
  }
  EXPECT_EQ(base64_encode(bytes("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}, kBase64Unpadded), "+/8");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}, kBase64UrlUnpadded), "-_8");
}

TEST(Base64, DecodingIsStrict) {
  for (std::string_view text : {"Zm9vYg", "Zm9vYg=", "Zm9vYh==", "Zm9vYmE=x", "Zm9v Yg==", "Zm=vYg==", "Zm9vYg=A",
                                "Zm9vYg-_", "====", "Zm9vYmF="}) {
    EXPECT_THROW(base64_decode(text), Base64Error) << text;
  }
  // Unpadded forms: no padding at all, no impossible length, no symbols of
  // the other alphabet.
  for (std::string_view text : {"Zm9vYg==", "Zm9vY", "Zm9vYh"}) {
    EXPECT_THROW(base64_decode(text, kBase64Unpadded), Base64Error) << text;
  }
  EXPECT_THROW(base64_decode("-_8", kBase64Unpadded), Base64Error);
  EXPECT_THROW(base64_decode("+/8", kBase64UrlUnpadded), Base64Error);
}

TEST(Base64, ErrorsNameTheFaultAndItsOffset) {
  auto fault = [](std::string_view text) {
    try {
      base64_decode(text);
    } catch (const Base64Error& e) {
      return e.text;
    }
    return std::string("none");
  };
  EXPECT_EQ(fault("Zm9vYg="), "长度 7 不是 4 的倍数");
  EXPECT_EQ(fault("Zm=vYg=="), "偏移 2 处的字符不是 Base64 字符");
  EXPECT_EQ(fault("Zm9vYh=="), "偏移 5 处的末尾位不为零");
}

TEST(Base64, SkippedCharactersArePassedOverWhereverTheyStand) {
  // A key file's blocks come in lines; the characters to pass over are the
  // caller's to name, and nothing else is let through.
  std::string_view text = "Zm9v\tYm Fy";
  std::vector<std::uint8_t> out(base64_decoded_max(text.size()));
  out.resize(base64_decode_into(text, out, kBase64Standard, " \t"));
  EXPECT_EQ(out, bytes("foobar"));
  EXPECT_THROW(base64_decode_into("Zm9v\nYmFy", out, kBase64Standard, " \t"), Base64Error);
}

}  // namespace
}  // namespace pelorix

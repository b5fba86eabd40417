// Bounded random input for the text reader and the request-body reader:
// neither may crash or hang, and whatever parses must print back to text
// that parses to the same value.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "records/ai_records.hpp"
#include "records/json_text.hpp"
#include "records/rpc_request.hpp"

namespace pelorix::records {
namespace {

const char* const kPieces[] = {"{", "}", "[", "]", ",", ":", "\"cmd\"", "\"args\"", "\"a\\u00e9\"", "\"\\ud83d\\ude00\"",
                               "null", "true", "fals", "0", "-1", "1.5e3", "1e999", "18446744073709551616", " ", "\n",
                               "\"", "\\", "\xff", "\xe4\xb8\xad", "\"mode\"", "\"silent\"", "01", "-", "{\"a\":"};

TEST(TextReaderFuzz, RandomTextNeverCrashesAndParsedTextRoundTrips) {
  std::mt19937 rng(20260501);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  int parsed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    int n = length(rng);
    for (int k = 0; k < n; ++k) {
      if (iter % 4 == 0) text += static_cast<char>(byte(rng));
      else text += kPieces[piece(rng)];
    }
    if (iter % 50 == 0) text += std::string(static_cast<std::size_t>(length(rng)) * 5, '[');
    read_rpc_request(text);
    try {
      read_text<PermissionConfig>(text);
    } catch (const ReadError&) {
    }
    try {
      json v = parse_json_text(text);
      ++parsed;
      ASSERT_EQ(parse_json_text(v.dump()), v) << text;
    } catch (const ReadError& e) {
      ASSERT_TRUE(e.syntax()) << text;
      ASSERT_TRUE(e.position().has_value()) << text;
    }
  }
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace pelorix::records

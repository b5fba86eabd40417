// A provider's error body is quoted only without credentials, then cut.
#include <gtest/gtest.h>

#include "ai/provider/error_body.hpp"

namespace pelorix::ai {
namespace {

TEST(ProviderErrorBody, CredentialsAreHiddenBeforeTheCut) {
  const std::string key = "sk-live-0123456789";
  struct Case {
    std::string body;
    std::string_view api_key;
    std::size_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {"{\"error\":\"bad key " + key + "\"}", key, 500, "{\"error\":\"bad key ***\"}"},
      {"echo: Authorization: Bearer abc.DEF-123_~+/= rest", "", 500, "echo: Authorization: Bearer *** rest"},
      {"\"authorization\":\"bearer\tsk-other\"", key, 500, "\"authorization\":\"bearer\t***\""},
      {"bearers of bad news; Bearer", key, 500, "bearers of bad news; Bearer"},
      {key + key, key, 500, "******"},
      // A key near the limit is hidden whole, not cut into a prefix that survives.
      {std::string(495, 'x') + key, key, 500, std::string(495, 'x') + "***"},
      {std::string(600, 'x'), key, 500, std::string(500, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_error_body(c.body, c.api_key, c.limit), c.shown) << c.body;
}

}  // namespace
}  // namespace pelorix::ai

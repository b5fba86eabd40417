// The private-key secret record: what is stored for each way a key is given,
// and how any stored text reads back (a record, or the plain form).
#include <gtest/gtest.h>

#include "vault/private_key_payload.hpp"

namespace pelorix::vault {
namespace {

using std::nullopt;
using Opt = std::optional<std::string_view>;

TEST(BuildSecretText, StoresWhatEachKindAndSourceCallsFor) {
  struct Case {
    const char* what;
    std::string_view kind, secret;
    Opt source, passphrase;
    std::string expected;
  } cases[] = {
      {"other kinds are untouched", "password", "  pw  \n", "file", "x", "  pw  \n"},
      {"kind match is exact", "Private_Key", " k ", nullopt, nullopt, " k "},
      {"inline key loses its final line break", "private_key", "-----BEGIN KEY-----\nAAA\n-----END KEY-----\n",
       nullopt, "  pass  ", R"({"key":"-----BEGIN KEY-----\nAAA\n-----END KEY-----","passphrase":"pass"})"},
      {"file form keeps the bare path, blank passphrase dropped", "private_key", " /k/my key\n", "file", "   ",
       R"({"ref":"/k/my key"})"},
      {"source match is case-sensitive", "private_key", " /k/id ", "File", nullopt, R"({"key":"/k/id"})"},
      {"unicode white space is trimmed", "private_key", "\u3000/k\u00a0", "file", "\u2003p\u3000",
       R"({"ref":"/k","passphrase":"p"})"},
      {"quotes and controls are escaped", "private_key", "a\"b\\c\x01", "inline", nullopt,
       R"({"key":"a\"b\\c\u0001"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault_build_secret_text(c.kind, c.secret, c.source, c.passphrase), c.expected) << c.what;
  }
}

TEST(ParseSecret, ReadsRecordsAndFallsBackToThePlainForm) {
  auto rec = [](std::optional<std::string> k, std::optional<std::string> r, std::optional<std::string> p) {
    return PrivateKeyPayload{std::move(k), std::move(r), std::move(p)};
  };
  auto plain = [](std::string t) { return PrivateKeyPayload{std::move(t), nullopt, nullopt}; };
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    std::string text;
    PrivateKeyPayload expected;
  } cases[] = {
      {"  \n{\"ref\":\"/k\"}", rec(nullopt, "/k", nullopt)},
      {R"({"passphrase":"  p ","key":" k "})", rec(" k ", nullopt, "p")},
      {R"({"key":null,"ref":"/k"})", rec(nullopt, "/k", nullopt)},
      {R"({"key":"k","extra":[1,{"key":2}],"n":3.5})", rec("k", nullopt, nullopt)},
      {R"({"key":"k","passphrase":"   "})", rec("k", nullopt, nullopt)},
      {"{\"key\":\"k\"}\n ", rec("k", nullopt, nullopt)},
      {"{}", plain("{}")},
      {R"({"passphrase":"p"})", plain(R"({"passphrase":"p"})")},
      {R"({"key":"a","key":"b"})", plain(R"({"key":"a","key":"b"})")},
      {R"({"key":1})", plain(R"({"key":1})")},
      {R"({"key":"k","ref":["x"]})", plain(R"({"key":"k","ref":["x"]})")},
      {R"({"key":"k"} x)", plain(R"({"key":"k"} x)")},
      {R"({"key":"k")", plain(R"({"key":"k")")},
      {"[\"k\"]", plain("[\"k\"]")},
      {"", plain("")},
      {pem, plain(pem)},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_parse_secret(c.text), c.expected) << c.text;
}

TEST(PrivateKeyRecord, EncodeThenParseIsIdentityForBuiltRecords) {
  for (const auto& p : {private_key_secret_from_string("k\n\"x\"", "pp"), private_key_secret_from_path("/a b", nullopt),
                        private_key_secret_with_passphrase(private_key_secret_from_path("/p", "old"), " ")}) {
    EXPECT_EQ(vault_parse_secret(vault_encode_secret(p)), p) << vault_encode_secret(p);
  }
  EXPECT_EQ(vault_encode_secret({}), "{}");
}

}  // namespace
}  // namespace pelorix::vault

// The request body reader: which bodies give a request, and which are
// refused as malformed JSON (400) or as JSON that is not a request (422).
#include <gtest/gtest.h>

#include <string>

#include "records/rpc_request.hpp"

namespace pelorix::records {
namespace {

// "cmd <name> args <json>", or "400 ..." / "422 ..." with the description.
std::string outcome(const std::string& body) {
  auto r = read_rpc_request(body);
  // args is printed as JSON, so a body without args and one with "args": null both show null.
  if (auto* req = std::get_if<RpcRequest>(&r)) return "cmd " + req->cmd + " args " + json_dump(req->args);
  const auto& fault = std::get<RpcBodyFault>(r);
  // malformed alone picks the number; the description is the reader's own text, position included.
  return (fault.malformed ? "400 " : "422 ") + fault.description;
}

// Repeats are judged by where they stand. A second "args" in the request itself is refused with
// 422, while {"k": 1, "k": 2} inside args keeps the last and gives {"k":2}.
TEST(RpcRequestBody, KeyedAndArrayForms) {
  // A surplus array element counts as malformed: in ["a", null, 3] the 3 at column 13 gives 400,
  // whereas an array that is too short gives 422.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"cmd": "asset_get", "args": {"id": "a"}})", R"(cmd asset_get args {"id":"a"})"},
      {R"({"cmd": "app_info"})", "cmd app_info args null"},
      {R"(["app_info"])", "cmd app_info args null"},
      {R"(["asset_get", "a"])", R"(cmd asset_get args "a")"},
      {R"({"cmd": "x", "args": 1, "id": 7})", "cmd x args 1"},
      {R"({"cmd": "x", "args": {"k": 1, "k": 2}})", R"(cmd x args {"k":2})"},
      {R"( {"args": null, "cmd": "x"} )", "cmd x args null"},
      {R"({"args": {}})", "422 missing field `cmd` at line 1 column 12"},
      {R"({"cmd": 5})", "422 invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"cmd": "a", "cmd": "b"})", "422 duplicate field `cmd` at line 1 column 18"},
      {R"({"cmd": "a", "args": 1, "args": 2})", "422 duplicate field `args` at line 1 column 30"},
      {"[]", "422 invalid length 0, expected struct RpcRequest with 2 elements at line 1 column 2"},
      {R"("app_info")", R"(422 invalid type: string "app_info", expected struct RpcRequest at line 1 column 10)"},
      {R"(["a", null, 3])", "400 trailing characters at line 1 column 13"},
      {R"({"cmd": "a"} x)", "400 trailing characters at line 1 column 14"},
      {R"({"cmd": "a",})", "400 trailing comma at line 1 column 13"},
      {"not json", "400 expected ident at line 1 column 2"},
      {"<html>", "400 expected value at line 1 column 1"},
      {"", "400 EOF while parsing a value at line 1 column 0"},
      {"{\"cmd\": \"a\",\n \"args\": [1, 2", "400 EOF while parsing a list at line 2 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.want) << c.body;
}

TEST(RpcRequestBody, NestingDeeperThan127IsMalformed) {
  auto body = [](int depth) {
    // The outer object is the first level.
    return R"({"cmd": "x", "args": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Only the first ten characters, "cmd x args", are compared, which leaves the long run of
  // brackets out of the expectation.
  EXPECT_EQ(outcome(body(127)).substr(0, 10), "cmd x args");
  // The text before the brackets is 21 characters long and 127 brackets follow, so the one that
  // opens level 128 stands at column 21 + 127 = 148.
  EXPECT_EQ(outcome(body(128)), "400 recursion limit exceeded at line 1 column 148");
}

}  // namespace
}  // namespace pelorix::records

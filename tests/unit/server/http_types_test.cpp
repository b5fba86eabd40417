// A reply's head as it goes on the wire: byte for byte what Beast's own
// serializer writes for the same message, whatever the status, version and
// fields.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "server/http_types.hpp"

namespace pelorix {
namespace {

std::string as_beast_writes(const HttpResponse& res) {
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(ResponseHead, IsWhatBeastWritesForTheSameReply) {
  HttpResponse json = http_json_text_response(R"({"data":null,"ok":true})");
  HttpResponse refused = text_response(http::status::forbidden, "拒绝");
  refused.keep_alive(false);
  HttpResponse old = empty_response(http::status::not_found);
  old.version(10);
  HttpResponse custom = text_response(http::status::ok, "x");
  custom.reason("Fine");
  custom.set("X-Extra", "a: b");
  HttpResponse head_only = http_json_text_response("{}");
  head_only.body().clear();
  head_only.content_length(2);
  for (const HttpResponse* res : {&json, &refused, &old, &custom, &head_only}) {
    EXPECT_EQ(response_head(*res) + res->body(), as_beast_writes(*res));
  }
}

}  // namespace
}  // namespace pelorix

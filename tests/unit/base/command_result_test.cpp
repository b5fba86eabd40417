// A command's result in the success envelope: a value is written as the
// tree writer writes the envelope, ready text is placed as it stands.
#include <gtest/gtest.h>

#include "base/command_result.hpp"

namespace pelorix {
namespace {

TEST(CommandResult, SuccessEnvelopeHoldsValueOrReadyText) {
  json value = json::parse(R"({"b":[1,"\u00e9"],"a":null})");
  EXPECT_EQ(CommandResult(value).success_envelope(), json_dump(json{{"ok", true}, {"data", value}}));
  EXPECT_EQ(CommandResult().success_envelope(), R"({"data":null,"ok":true})");
  // Ready text keeps its own member order.
  EXPECT_EQ(CommandResult::ready_text(R"([{"b":1,"a":2}])").success_envelope(), R"({"data":[{"b":1,"a":2}],"ok":true})");
}

TEST(CommandResult, ReadyTextReadsBackAsItsValue) {
  auto text = CommandResult::ready_text(R"([{"b":1,"a":2}])");
  ASSERT_TRUE(text.is_text());
  EXPECT_EQ(std::move(text).to_value(), json::parse(R"([{"a":2,"b":1}])"));
  EXPECT_FALSE(CommandResult(json("text")).is_text());
}

}  // namespace
}  // namespace pelorix

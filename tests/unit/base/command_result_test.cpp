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

// What decides whether the envelope is made off the loop: a small result
// weighs little, a large one at least the cap, found without a full walk.
TEST(CommandResult, WeightGrowsWithTheResultAndStopsAtTheCap) {
  EXPECT_LT(CommandResult(json{{"a", 1}}).weight_up_to(1 << 18), 100u);
  EXPECT_EQ(CommandResult::ready_text(std::string(300'000, '1')).weight_up_to(1 << 18), 300'000u);
  EXPECT_GE(CommandResult(json(std::string(300'000, 'x'))).weight_up_to(1 << 18), 1u << 18);
  // A million small values: the walk stops near the cap.
  json many = json::array();
  for (int i = 0; i < 1'000'000; ++i) many.push_back(json{{"k", i}});
  const std::size_t w = CommandResult(many).weight_up_to(1 << 18);
  EXPECT_GE(w, 1u << 18);
  EXPECT_LT(w, 1u << 19);
}

}  // namespace
}  // namespace pelorix

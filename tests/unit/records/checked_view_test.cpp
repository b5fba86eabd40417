// Reading arguments straight from checked text must give what reading them
// from the parsed value gave: the same record or the same failure, whatever
// the keys' order, repetitions, escapes or the members no field names.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "records/ai_records.hpp"
#include "records/checked_members.hpp"
#include "records/session_args.hpp"
#include "records/store_args.hpp"
#include "records/sync_records.hpp"

namespace pelorix::records {
namespace {

// Holds two ways of reading a record to the same result: parse_json_text followed by read_value,
// and Kind<T>::read over a CheckedView of the checked text. outcome runs one way and turns its
// record or its ReadError into a string; compare runs both on one text and answers "same" or shows
// both strings. The tests feed compare hand-picked texts and seeded random ones. The last test
// looks up members of a checked object directly, without building a record.
template <class T>
std::string outcome(auto&& read) {
  try {
    return "ok " + json_dump(to_value<T>(read()));
  } catch (const ReadError& e) {
    return e.what();
  }
}

// "same" when both paths agree, else both outcomes.
template <class T>
std::string compare(const std::string& text) {
  // Parsing sits inside the lambda so that it runs within outcome's try block. Done before the
  // call, a ReadError from the text itself would leave compare instead of becoming an outcome to
  // compare.
  std::string parsed = outcome<T>([&] { return read_value<T>(parse_json_text(text)); });
  std::string checked = outcome<T>([&] { return Kind<T>::read(CheckedView(check_text(text))); });
  return parsed == checked ? "same" : "parsed: " + parsed + "\nchecked: " + checked;
}

TEST(CheckedView, ReadsRecordsAsTheParsedValueDoes) {
  const std::string write_cases[] = {
      R"({"tabId": "a", "data": [1, 2, 255]})",
      R"({"tabId": "a", "tabId": "b", "data": []})",                     // the last one counts
      R"({"data": [1, 256], "tabId": 5})",                               // data is read before tabId
      R"({"t\u0061bId": "a", "data": [0], "junk": {"deep": [[[{}]]]}})",  // escaped key, unknown member
      R"({"tabId": "a", "data": "ls"})",
      R"({"tabId": "a", "data": [1, "x"]})",
      R"({"tabId": "a", "data": [1.0]})",
      R"({"tabId": "a"})",
      R"(["a", [1, 2], null])",
      R"(["a", [1, 2], null, 4])",
      R"(["a"])",
      R"("a")",
      R"({"tabId": "a\"\\\n", "data": [], "clientId": null, "clientId": "c"})",
  };
  for (const auto& text : write_cases) EXPECT_EQ(compare<WriteArgs>(text), "same") << text;

  const std::string other_cases[] = {
      R"({"mode": {"silent": 0, "silent": null}})",
      R"({"mode": {"silent": null, "deny": null}})",
      R"({"mode": {}})",
      R"({"mode": "read_only", "dangerRules": ["a", "b"], "mode": "silent"})",
  };
  for (const auto& text : other_cases) EXPECT_EQ(compare<PermissionConfig>(text), "same") << text;
  EXPECT_EQ(compare<AssetUpdateArgs>(R"({"id": "a", "host": null, "port": 22, "options": {"b": 1, "a": [2, {"c": null}]}})"),
            "same");
  // Bundle and asset are both in array form here. The line break in the raw string falls between
  // two elements, where JSON allows whitespace.
  EXPECT_EQ(compare<SyncImportArgs>(R"({"bundle": [1, "o", 2, [], [["a", null, "ssh", "n", null, null, null, null,
            null, null]]], "force": true})"),
            "same");
}

// Random values built from record-shaped pieces: both paths agree on each.
std::string random_value(std::mt19937& rng, int depth) {
  const char* const scalars[] = {"null", "true", "0", "7", "255", "256", "-1", "1.5", "18446744073709551616",
                                 "\"x\"", "\"a\\\"b\"", "\"silent\"", "\"read_only\""};
  const char* const keys[] = {"\"tabId\"", "\"data\"", "\"clientId\"", "\"mode\"", "\"silent\"",
                              "\"dangerRules\"", "\"t\\u0061bId\"", "\"x\""};
  // Past depth 3 the range shrinks to 0, a scalar, which ends the recursion. The root has depth 0,
  // so containers nest at most four deep.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 0 : 2);
  std::uniform_int_distribution<int> count(0, 3);
  switch (kind(rng)) {
    case 0: return scalars[std::uniform_int_distribution<std::size_t>(0, std::size(scalars) - 1)(rng)];
    case 1: {
      std::string out = "[";
      // k counts down, so the comma follows each element but the last, where k is 1; a count of 0
      // gives "[]".
      for (int k = count(rng); k > 0; --k) out += random_value(rng, depth + 1) + (k > 1 ? "," : "");
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (int k = count(rng); k > 0; --k) {
        out += keys[std::uniform_int_distribution<std::size_t>(0, std::size(keys) - 1)(rng)];
        out += ":" + random_value(rng, depth + 1) + (k > 1 ? "," : "");
      }
      return out + "}";
    }
  }
}

TEST(CheckedView, AgreesWithTheParsedValueOnRandomRecords) {
  // The fixed seed makes a run repeatable with the same standard library, so a text printed on
  // failure comes up again.
  std::mt19937 rng(38);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = random_value(rng, 0);
    ASSERT_EQ(compare<WriteArgs>(text), "same") << text;
    ASSERT_EQ(compare<PermissionConfig>(text), "same") << text;
  }
}

TEST(CheckedMembers, FindTheLastMemberOfEachKeyAndOnlyOfTheTypeAsked) {
  const std::string text = R"({"a": 1, "b": "x", "\u0061": -2, "c": {"a": 5}, "d": true, "e": 2.0})";
  const CheckedView o(check_text(text));
  auto [a, b, c, d, e, missing] = members_of(o, {"a", "b", "c", "d", "e", "missing"});
  EXPECT_EQ(a->text(), "-2");  // the escaped repeat is the last "a"
  // A count cannot be negative: -2 gives nullopt, as does 2.0 for "e", though both are numbers.
  EXPECT_EQ(count_of(a), std::nullopt);
  EXPECT_EQ(text_of(b), "x");
  EXPECT_EQ(text_of(a), std::nullopt);
  // The "a" inside "c" is found only by asking "c" for it; the lookup on the outer object gave -2,
  // not this 5.
  EXPECT_EQ(count_of(member_of(*c, "a")), 5u);
  EXPECT_TRUE(is_true(d));
  EXPECT_FALSE(is_true(b));
  EXPECT_EQ(count_of(e), std::nullopt);
  EXPECT_FALSE(missing);
  for (const char* not_object : {"[1]", "\"a\"", "null"})
    EXPECT_FALSE(member_of(CheckedView(check_text(not_object)), "a")) << not_object;
}

}  // namespace
}  // namespace pelorix::records

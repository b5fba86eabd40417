// The staging routes' query reader.
#include <gtest/gtest.h>

#include <string>

#include "records/blob_request.hpp"

namespace pelorix::records {
namespace {

// Feeds raw query strings to read_blob_request and compares the result, rendered as one line of
// text, with a table. outcome flattens the returned variant so that successes and refusals fit the
// same table: a string alternative becomes "400 " plus its text, a BlobRequest its three optional
// fields.
std::string outcome(std::string_view query) {
  auto r = read_blob_request(query);
  if (auto* fail = std::get_if<std::string>(&r)) return "400 " + *fail;
  const auto& b = std::get<BlobRequest>(r);
  // Brackets keep an empty value apart from an absent one: `name=` gives [], a query without name
  // gives none.
  auto show = [](const std::optional<std::string>& s) { return s ? "[" + *s + "]" : std::string("none"); };
  // The outer test asks whether persist was given, the inner one what it says, so persist=false is
  // not shown as none.
  return "name " + show(b.name) + " id " + show(b.id) + " persist " +
         (b.persist ? (*b.persist ? "true" : "false") : "none");
}

TEST(BlobRequestQuery, ReadsFormEncodedPairs) {
  struct Case {
    const char* query;
    std::string want;
  } cases[] = {
      {"", "name none id none persist none"},
      {"name=a+b%2Fc.txt&persist=true", "name [a b/c.txt] id none persist true"},
      {"id=01H&persist=false&other=1", "name none id [01H] persist false"},
      {"name=&x", "name [] id none persist none"},
      {"name=%zz%4", "name [%zz%4] id none persist none"},
      {"persist=1", "400 Failed to deserialize query string: persist: provided string was not `true` or `false`"},
      {"persist=TRUE", "400 Failed to deserialize query string: persist: provided string was not `true` or `false`"},
      {"persist=true&persist=true", "400 Failed to deserialize query string: duplicate field `persist`"},
      {"id=a&id=b", "400 Failed to deserialize query string: duplicate field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace pelorix::records

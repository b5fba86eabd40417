// docker's JSON-lines listings as they really arrive: notices before the
// objects, blank lines, CRLF endings, members of other types, and the
// label text the Compose project is read from.
#include <gtest/gtest.h>

#include "support/scripted_transport.hpp"
#include "docker/listings.hpp"
#include "vault/vault_fixture.hpp"

using namespace pelorix;
using namespace pelorix::docker;
using test::exited;
using test::ScriptedTransport;
using vault::testing::run;

// Follows docker's listing text into records: lines are parsed one by one, lines that are not
// complete JSON objects are dropped, and the Compose project is picked out of the label text. The
// parsers are called directly on fixed strings and compared through record_to_value. The summary
// test then goes one level higher and lets docker_summary run both listing commands against a
// scripted transport, counting what the answers contain.
TEST(DockerComposeProject, TakesTheFirstProjectPieceOfTheLabelText) {
  struct Case {
    std::string labels;
    std::optional<std::string> project;
  };
  // The key must fill the piece between commas up to the equals sign.
  // "x.com.docker.compose.project" has text before it and "project.config_files" has text after
  // it, so neither counts. A key with nothing after the equals sign gives an empty project, which
  // is kept apart from no project at all.
  const Case cases[] = {
      {"a=b,com.docker.compose.project=shop,c=d", "shop"},
      {"com.docker.compose.project=", ""},
      {"com.docker.compose.project=one,com.docker.compose.project=two", "one"},
      {"", std::nullopt},
      {"x.com.docker.compose.project=shop", std::nullopt},
      {"com.docker.compose.project.config_files=/a.yml", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels);
    EXPECT_EQ(docker_compose_project(c.labels), c.project);
  }
}

TEST(DockerListings, ReadOnlyTheObjectLinesInDockersOrder) {
  const std::string ps =
      "WARNING: Error loading config file: permission denied\r\n"
      "\r\n"
      "{\"ID\":\"c1\",\"Names\":\"web\",\"Image\":\"nginx\",\"State\":\"running\",\"Status\":\"Up 2 hours\","
      "\"Ports\":\"0.0.0.0:80->80/tcp\",\"Labels\":\"a=b,com.docker.compose.project=shop,c=d\"}\r\n"
      "   \n"
      "{\"ID\":\"c2\",\"Names\":7,\"Image\":null,\"State\":\"exited\",\"Ports\":null,\"Labels\":{\"x\":\"y\"}}\n"
      "[\"not\", \"an object\"]\n"
      "{\"ID\":\"c3\",\"Names\":\"cut";
  const auto got = docker_parse_containers(ps);
  // Only c1 and c2 survive. The warning, the blank lines and the array are skipped, and c3 is
  // dropped because its line stops in the middle of a string.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(records::record_to_value(got[0]),
            json({{"id", "c1"}, {"name", "web"}, {"image", "nginx"}, {"state", "running"}, {"status", "Up 2 hours"},
                  {"ports", "0.0.0.0:80->80/tcp"}, {"composeProject", "shop"}}));
  // A member of the wrong type reads the same as a missing one: Names is 7 and Status is absent,
  // and both become empty text. Labels given as an object yields no project, so composeProject is
  // null.
  EXPECT_EQ(records::record_to_value(got[1]),
            json({{"id", "c2"}, {"name", ""}, {"image", ""}, {"state", "exited"}, {"status", ""}, {"ports", ""},
                  {"composeProject", nullptr}}));

  const auto images = docker_parse_images(
      "{\"ID\":\"sha256:1\",\"Repository\":\"nginx\",\"Tag\":\"latest\",\"Size\":\"187MB\","
      "\"CreatedSince\":\"2 weeks ago\"}\r\n");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(records::record_to_value(images[0]),
            json({{"id", "sha256:1"}, {"repository", "nginx"}, {"tag", "latest"}, {"size", "187MB"},
                  {"createdSince", "2 weeks ago"}}));
  EXPECT_TRUE(docker_parse_containers("").empty());
}

// Millions of `{}` lines fit docker's output cap; a listing keeps the first ten thousand.
TEST(DockerListings, KeepAtMostTheRecordCap) {
  std::string flood;
  // An empty object still makes a record, so each line counts towards the cap. Three times the cap
  // leaves no doubt that reading stopped at it.
  for (std::size_t i = 0; i < 3 * kListMaxRecords; ++i) flood += "{}\n";
  EXPECT_EQ(docker_parse_containers(flood).size(), kListMaxRecords);
  EXPECT_EQ(docker_parse_images(flood).size(), kListMaxRecords);
}

TEST(DockerSummary, CountsOnlyTheExactStateRunning) {
  auto t = std::make_shared<ScriptedTransport>();
  // The -a lists stopped containers as well, which is why the total is 4 while only the two lines
  // with lowercase "running" count as running.
  t->answers["docker ps -a --format '{{json .}}'"] =
      exited(0, "{\"State\":\"running\"}\n{\"State\":\"Running\"}\n{\"State\":\"restarting\"}\n{\"State\":\"running\"}\n");
  t->answers["docker images --format '{{json .}}'"] = exited(0, "{\"ID\":\"i1\"}\n");
  const DockerSummary s = run(docker_summary(t, QuoteForm::Posix));
  EXPECT_EQ(records::record_to_value(s), json({{"containersRunning", 2}, {"containersTotal", 4}, {"images", 1}}));
  // The order is part of the check: containers are listed first, then images, with one command
  // each.
  EXPECT_EQ(t->commands, (std::vector<std::string>{"docker ps -a --format '{{json .}}'",
                                                   "docker images --format '{{json .}}'"}));
}

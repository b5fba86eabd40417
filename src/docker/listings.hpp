// The containers and images of a Docker host, read from docker's
// JSON-lines listings, and the host's counts built from them. Docker's
// texts are copied unchanged; the order is docker's; nothing is grouped or
// filtered here (the browser groups Compose projects itself).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"
#include "base/runtime.hpp"
#include "docker/cli.hpp"

namespace pelorix::docker {

struct DockerContainer {
  std::string id;
  std::string name;
  std::string image;
  std::string state;   // docker's state word: "running" marks a running one
  std::string status;  // docker's human status text
  std::string ports;
  std::optional<std::string> compose_project;  // null without the label

  static constexpr std::string_view record_name = "DockerContainer";
  static const auto& fields() {
    static const auto f = records::fields(
        records::field("id", &DockerContainer::id), records::field("name", &DockerContainer::name),
        records::field("image", &DockerContainer::image), records::field("state", &DockerContainer::state),
        records::field("status", &DockerContainer::status), records::field("ports", &DockerContainer::ports),
        records::field("composeProject", &DockerContainer::compose_project));
    return f;
  }
};

struct DockerImage {
  std::string id;
  std::string repository;
  std::string tag;
  std::string size;           // docker's human size text
  std::string created_since;  // docker's human age text

  static constexpr std::string_view record_name = "DockerImage";
  static const auto& fields() {
    static const auto f = records::fields(
        records::field("id", &DockerImage::id), records::field("repository", &DockerImage::repository),
        records::field("tag", &DockerImage::tag), records::field("size", &DockerImage::size),
        records::field("createdSince", &DockerImage::created_since));
    return f;
  }
};

struct DockerSummary {
  std::uint64_t containers_running = 0;  // state exactly "running"
  std::uint64_t containers_total = 0;
  std::uint64_t images = 0;

  static constexpr std::string_view record_name = "DockerSummary";
  static const auto& fields() {
    static const auto f = records::fields(records::field("containersRunning", &DockerSummary::containers_running),
                                          records::field("containersTotal", &DockerSummary::containers_total),
                                          records::field("images", &DockerSummary::images));
    return f;
  }
};

// The value of the first "com.docker.compose.project=" piece of docker's
// comma-joined label text (possibly empty); none without such a piece.
std::optional<std::string> docker_compose_project(std::string_view labels);

// At most this many records per listing; past it the rest is dropped with
// a warning, as output past docker's byte cap is.
inline constexpr std::size_t kListMaxRecords = 10'000;

// One record per line that, trimmed, begins with "{" and parses; warning
// lines, blank lines and a cut last line are skipped, CRLF endings taken.
// A member missing or not a string gives "". At most kListMaxRecords.
std::vector<DockerContainer> docker_parse_containers(std::string_view stdout_text);
std::vector<DockerImage> docker_parse_images(std::string_view stdout_text);

// `ps -a` and `images` with one JSON object per line, 30 s each.
awaitable<std::vector<DockerContainer>> docker_list_containers(std::shared_ptr<Transport> transport, QuoteForm form);
awaitable<std::vector<DockerImage>> docker_list_images(std::shared_ptr<Transport> transport, QuoteForm form);
// Both listings, one after the other, counted.
awaitable<DockerSummary> docker_summary(std::shared_ptr<Transport> transport, QuoteForm form);

}  // namespace pelorix::docker

// docker's JSON-lines listings; see listings.hpp.
#include "docker/listings.hpp"

#include "base/log.hpp"
#include "records/checked_members.hpp"
#include "records/json_text.hpp"
#include "base/white_space.hpp"

namespace pelorix::docker {
namespace {

// Applies to each docker run separately, so docker_summary, which makes two, can wait for up to
// twice this long.
constexpr auto kListLimit = std::chrono::seconds(30);
// The trailing "=" is part of the match: it keeps longer keys such as
// "com.docker.compose.project.working_dir" from being taken for the project.
constexpr std::string_view kComposeLabel = "com.docker.compose.project=";

using records::CheckedView;

std::string text_or_empty(const std::optional<CheckedView>& v) { return records::text_of(v).value_or(std::string()); }

// Calls fn(object) for each JSON object line of docker's output, read from
// its checked text. Lines go through the depth-limited reader: the output
// is the target's. Docker's 8 MiB of output could hold millions of `{}`
// lines, each a record many times its size: at most kListMaxRecords count.
template <class Fn>
void for_each_json_line(std::string_view text, Fn&& fn) {
  // Counts only lines that parsed and were handed to fn; skipped warnings and blank lines do not
  // use up the limit.
  std::size_t taken = 0;
  while (!text.empty()) {
    // Tested only while text remains, so a listing that ends right after its last permitted record
    // finishes without the warning.
    if (taken == kListMaxRecords) {
      log_warn("pelorix_lib::docker::listings", "列表条目超过上限，其余已忽略", {{"limit", kListMaxRecords}});
      return;
    }
    auto nl = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, nl));
    // The last line may lack a newline. The text must then be emptied explicitly: npos + 1 wraps
    // to 0, and the loop would read the same line for ever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with('{')) continue;
    std::string_view checked;
    try {
      checked = records::check_text(line);
    } catch (const records::ReadError&) {
      // One malformed line, such as a last line cut off by truncated output, costs only its own
      // record.
      continue;
    }
    fn(CheckedView(checked));
    ++taken;
  }
}

DockerArgs listing_args(QuoteForm form, std::string_view subcommand) {
  DockerArgs args(form);
  args.word(subcommand);
  // Without "-a" docker lists running containers only, and containers_total in the summary would
  // lose the stopped ones.
  if (subcommand == "ps") args.word("-a");
  // word adds no quotes, so the template brings its own: it holds a space and braces, and single
  // quotes keep it one literal word in both POSIX shells and PowerShell.
  args.word("--format").word("'{{json .}}'");
  return args;
}

}  // namespace

// Walks the comma-separated pieces from the left. For "a=1,com.docker.compose.project=shop" the
// first piece fails, the prefix up to the comma is dropped, and the second gives "shop".
std::optional<std::string> docker_compose_project(std::string_view labels) {
  while (true) {
    auto comma = labels.find(',');
    std::string_view piece = labels.substr(0, comma);
    if (piece.starts_with(kComposeLabel)) return std::string(piece.substr(kComposeLabel.size()));
    if (comma == std::string_view::npos) return std::nullopt;
    labels.remove_prefix(comma + 1);
  }
}

std::vector<DockerContainer> docker_parse_containers(std::string_view stdout_text) {
  std::vector<DockerContainer> out;
  for_each_json_line(stdout_text, [&](const CheckedView& o) {
    // The bindings match the key list by position, so a key added or moved must be added or moved
    // on both sides.
    auto [id, names, image, state, status, ports, labels] =
        records::members_of(o, {"ID", "Names", "Image", "State", "Status", "Ports", "Labels"});
    // Also positional: the values follow the member order of DockerContainer. The project starts
    // as null and is filled only when Labels is a string carrying the Compose label.
    DockerContainer c{text_or_empty(id),    text_or_empty(names),  text_or_empty(image), text_or_empty(state),
                      text_or_empty(status), text_or_empty(ports), std::nullopt};
    if (auto l = records::text_of(labels)) c.compose_project = docker_compose_project(*l);
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<DockerImage> docker_parse_images(std::string_view stdout_text) {
  std::vector<DockerImage> out;
  for_each_json_line(stdout_text, [&](const CheckedView& o) {
    auto [id, repository, tag, size, created] = records::members_of(o, {"ID", "Repository", "Tag", "Size", "CreatedSince"});
    out.push_back({text_or_empty(id), text_or_empty(repository), text_or_empty(tag), text_or_empty(size),
                   text_or_empty(created)});
  });
  return out;
}

awaitable<std::vector<DockerContainer>> docker_list_containers(std::shared_ptr<Transport> transport,
                                                               QuoteForm form) {
  std::string text = co_await run_docker(std::move(transport), listing_args(form, "ps"), kListLimit);
  // Parsing is handed to cpu_work together with the text, since a listing can be megabytes long.
  co_return co_await cpu_work(std::move(text), [](const std::string& t) { return docker_parse_containers(t); });
}

awaitable<std::vector<DockerImage>> docker_list_images(std::shared_ptr<Transport> transport, QuoteForm form) {
  std::string text = co_await run_docker(std::move(transport), listing_args(form, "images"), kListLimit);
  co_return co_await cpu_work(std::move(text), [](const std::string& t) { return docker_parse_images(t); });
}

awaitable<DockerSummary> docker_summary(std::shared_ptr<Transport> transport, QuoteForm form) {
  // The transport is copied here because the second listing still needs it, and moved there. A
  // failure of either listing propagates, so no half-filled summary is returned.
  const auto containers = co_await docker_list_containers(transport, form);
  const auto images = co_await docker_list_images(std::move(transport), form);
  DockerSummary s;
  for (const auto& c : containers)
    if (c.state == "running") ++s.containers_running;
  s.containers_total = containers.size();
  s.images = images.size();
  co_return s;
}

}  // namespace pelorix::docker

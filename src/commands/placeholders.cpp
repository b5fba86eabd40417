// Commands whose bodies are not built yet. Each answers Internal
// "未实现: {name}" once its parameters have decoded, so argument errors are
// already the real ones.
//
// To build one: write the body under the same signature (bodies.hpp) in the
// family's own file, src/commands/<family>.cpp, then delete its line here and
// its name from placeholder_commands() at the bottom.
#include "commands/bodies.hpp"
#include "commands/table.hpp"
#include "server/error.hpp"

namespace pelorix::commands {
namespace {

[[noreturn]] void not_built(std::string_view name) {
  throw AppError(ErrorKind::Internal, "未实现: " + std::string(name));
}

}  // namespace

// Containers
awaitable<json> docker_overview(const CallRecord&, std::string) { not_built("docker_overview"); }
awaitable<json> docker_ps(const CallRecord&, std::string) { not_built("docker_ps"); }
awaitable<json> docker_logs_attach(const CallRecord&, std::string, std::string, std::optional<std::uint64_t>, Channel, std::optional<std::string>) { not_built("docker_logs_attach"); }
awaitable<json> docker_exec_attach(const CallRecord&, records::DockerExecArgs, Channel) { not_built("docker_exec_attach"); }
awaitable<json> docker_action(const CallRecord&, records::DockerActionArgs) { not_built("docker_action"); }
awaitable<json> docker_images(const CallRecord&, std::string) { not_built("docker_images"); }
awaitable<json> docker_image_pull(const CallRecord&, std::string, std::string) { not_built("docker_image_pull"); }
awaitable<json> docker_image_remove(const CallRecord&, std::string, std::string, std::optional<bool>) { not_built("docker_image_remove"); }
awaitable<json> docker_inspect(const CallRecord&, std::string, std::string) { not_built("docker_inspect"); }
awaitable<json> docker_stats(const CallRecord&, std::string) { not_built("docker_stats"); }
awaitable<json> docker_container_list_dir(const CallRecord&, std::string, std::string, std::string) { not_built("docker_container_list_dir"); }

// Database consoles
awaitable<json> redis_scan(const CallRecord&, std::string, std::optional<std::uint64_t>, std::optional<std::string>, std::optional<std::uint64_t>) { not_built("redis_scan"); }
awaitable<json> redis_inspect(const CallRecord&, std::string, std::string) { not_built("redis_inspect"); }
awaitable<json> redis_command(const CallRecord&, std::string, std::vector<std::string>) { not_built("redis_command"); }
awaitable<json> redis_set_ttl(const CallRecord&, std::string, std::string, std::int64_t) { not_built("redis_set_ttl"); }

// AI provider, conversations, jobs and takeover
awaitable<json> ai_chat(const CallRecord&, records::AiChatArgs, Channel) { not_built("ai_chat"); }
awaitable<json> ai_takeover_run(const CallRecord&, std::string, std::string, std::optional<bool>, std::optional<std::uint32_t>, Channel) { not_built("ai_takeover_run"); }

// Vault, credentials, assets, groups, snippets, audit and known hosts

// Asset sync
awaitable<json> sync_digest(const CallRecord&) { not_built("sync_digest"); }
awaitable<json> sync_export(const CallRecord&, records::SyncExportArgs) { not_built("sync_export"); }
awaitable<json> sync_import(const CallRecord&, records::SyncImportArgs) { not_built("sync_import"); }
awaitable<json> sync_link_get(const CallRecord&) { not_built("sync_link_get"); }
awaitable<json> sync_link_set(const CallRecord&, records::SyncLinkArgs) { not_built("sync_link_set"); }
awaitable<json> sync_remote_digest(const CallRecord&) { not_built("sync_remote_digest"); }
awaitable<json> sync_push(const CallRecord&, records::SyncTransferArgs) { not_built("sync_push"); }
awaitable<json> sync_pull(const CallRecord&, records::SyncTransferArgs) { not_built("sync_pull"); }

std::span<const std::string_view> placeholder_commands() {
  static constexpr std::string_view names[] = {
      "docker_overview",
      "docker_ps",
      "docker_logs_attach",
      "docker_exec_attach",
      "docker_action",
      "docker_images",
      "docker_image_pull",
      "docker_image_remove",
      "docker_inspect",
      "docker_stats",
      "docker_container_list_dir",
      "redis_scan",
      "redis_inspect",
      "redis_command",
      "redis_set_ttl",
      "ai_chat",
      "ai_takeover_run",
      "sync_digest",
      "sync_export",
      "sync_import",
      "sync_link_get",
      "sync_link_set",
      "sync_remote_digest",
      "sync_push",
      "sync_pull",
  };
  return names;
}

}  // namespace pelorix::commands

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

// Database consoles

// AI provider, conversations, jobs and takeover
awaitable<json> ai_chat(const CallRecord&, records::AiChatArgs, Channel) { not_built("ai_chat"); }
awaitable<json> ai_takeover_run(const CallRecord&, std::string, std::string, std::optional<bool>, std::optional<std::uint32_t>, Channel) { not_built("ai_takeover_run"); }

// Vault, credentials, assets, groups, snippets, audit and known hosts

// Asset sync

std::span<const std::string_view> placeholder_commands() {
  static constexpr std::string_view names[] = {
      "ai_chat",
      "ai_takeover_run",
  };
  return names;
}

}  // namespace pelorix::commands

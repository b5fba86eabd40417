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
awaitable<json> ai_models(const CallRecord&) { not_built("ai_models"); }
awaitable<json> ai_test_provider(const CallRecord&) { not_built("ai_test_provider"); }
awaitable<json> ai_set_provider(const CallRecord&, records::ProviderConfig) { not_built("ai_set_provider"); }
awaitable<json> ai_get_provider(const CallRecord&) { not_built("ai_get_provider"); }
awaitable<json> ai_get_permission(const CallRecord&) { not_built("ai_get_permission"); }
awaitable<json> ai_set_permission(const CallRecord&, records::PermissionConfig) { not_built("ai_set_permission"); }
awaitable<json> ai_presets(const CallRecord&) { not_built("ai_presets"); }
awaitable<json> ai_model_profiles(const CallRecord&) { not_built("ai_model_profiles"); }
awaitable<json> ai_model_save(const CallRecord&, records::ModelProfile) { not_built("ai_model_save"); }
awaitable<json> ai_model_delete(const CallRecord&, std::string) { not_built("ai_model_delete"); }
awaitable<json> ai_model_activate(const CallRecord&, std::string) { not_built("ai_model_activate"); }
awaitable<json> ai_model_refresh(const CallRecord&, records::ModelProfile) { not_built("ai_model_refresh"); }
awaitable<json> ai_model_preset(const CallRecord&, std::string) { not_built("ai_model_preset"); }
awaitable<json> ai_takeover_run(const CallRecord&, std::string, std::string, std::optional<bool>, std::optional<std::uint32_t>, Channel) { not_built("ai_takeover_run"); }

// Vault, credentials, assets, groups, snippets, audit and known hosts

// Asset sync

std::span<const std::string_view> placeholder_commands() {
  static constexpr std::string_view names[] = {
      "ai_chat",
      "ai_models",
      "ai_test_provider",
      "ai_set_provider",
      "ai_get_provider",
      "ai_get_permission",
      "ai_set_permission",
      "ai_presets",
      "ai_model_profiles",
      "ai_model_save",
      "ai_model_delete",
      "ai_model_activate",
      "ai_model_refresh",
      "ai_model_preset",
      "ai_takeover_run",
  };
  return names;
}

}  // namespace pelorix::commands

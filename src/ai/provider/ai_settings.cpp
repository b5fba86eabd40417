/*
 * Builds the shared AI state in two steps: the active model profile becomes the provider
 * configuration, then the stored permission text replaces the defaults. The steps fail separately,
 * so unreadable profiles do not stop the permissions from loading.
 */
#include "ai/provider/ai_settings.hpp"

#include "ai/provider/model_profiles.hpp"
#include "ai/provider/permission.hpp"
#include "records/record.hpp"
#include "store/settings.hpp"

namespace pelorix::ai {

awaitable<std::shared_ptr<AiState>> ai_settings_start(const store::StorePool& pool) {
  ModelProfileStore profiles;
  try {
    profiles = co_await load_model_profiles(pool);
  } catch (const std::exception&) {
    // the empty store; the server starts all the same
  }
  const ModelProfile* active = model_store_active(profiles);
  auto ai = std::make_shared<AiState>(active ? model_profile_to_provider(*active) : records::ProviderConfig{});

  std::optional<std::string> permission;
  try {
    permission = co_await pool.run([](store::Connection& c) { return store::store_get_setting(c, kPermissionSetting); });
  } catch (const std::exception&) {
  }
  if (permission) {
    try {
      // The text is parsed in full before set_permission runs, so a bad one changes nothing.
      ai->set_permission(records::read_text<records::PermissionConfig>(*permission));
    } catch (const records::ReadError&) {
      // unreadable: the defaults stay
    }
  }
  co_return ai;
}

}  // namespace pelorix::ai

// The AI provider commands: the live provider settings, the saved model
// profiles and presets, the provider test and model listing, and the
// agent's permission settings. Setting commands replace the live value
// first and write the setting second, so a reader between the two already
// sees the new value.
#include "ai/provider/ai_state.hpp"
#include "ai/provider/model_profiles.hpp"
#include "ai/provider/permission.hpp"
#include "ai/provider/provider_client.hpp"
#include "ai/provider/provider_presets.hpp"
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/ai_records.hpp"
#include "records/record.hpp"
#include "store/settings.hpp"

namespace pelorix::commands {
namespace {

// Gives the state the call carries by reference, so a setter called on the result changes what
// later calls read. Throws Internal when start-up never set it.
ai::AiState& ai_of(const CallRecord& call) {
  if (!app_state(call).ai) throw AppError(ErrorKind::Internal, "AI 状态未就绪");
  return *app_state(call).ai;
}

json model_ids(const std::vector<std::string>& ids) { return json(ids); }

}  // namespace

// Answers the live value, not the stored setting, so it shows a change even while its write is
// still under way.
awaitable<json> ai_get_provider(const CallRecord& call) { co_return records::to_value(ai_of(call).provider()); }

// A failed write reaches the caller as an exception, with the live value already replaced. config
// is not moved into the setter, since the stored text is made from it afterwards.
awaitable<json> ai_set_provider(const CallRecord& call, records::ProviderConfig config) {
  ai_of(call).set_provider(config);
  auto saving = store::store_put_setting(store_pool(call.state), std::string(ai::kProviderSetting),
                                         ai::provider_setting_text(config));
  co_await std::move(saving);
  co_return nullptr;
}

// Runs two checks with one client and reports them side by side. A provider that refuses the
// listing but answers the probe gives modelsOk false with the error's text, chatOk true and
// chatError null.
awaitable<json> ai_test_provider(const CallRecord& call) {
  auto client = ai::provider_http_client(ai_of(call).provider());
  json result = json::object();
  // An AppError becomes part of the reply, so the chat probe below still runs; another kind of
  // exception ends the command.
  try {
    co_await ai::list_provider_models(client);
    result["modelsOk"] = true;
    result["modelsError"] = nullptr;
  } catch (const AppError& e) {
    result["modelsOk"] = false;
    result["modelsError"] = e.display();
  }
  auto chat_error = co_await ai::probe_provider(client);
  result["chatOk"] = !chat_error;
  result["chatError"] = chat_error ? json(*chat_error) : json(nullptr);
  co_return result;
}

// Uses the live settings; a listing failure leaves as an exception here, where ai_test_provider
// reports it as data.
awaitable<json> ai_models(const CallRecord& call) {
  auto client = ai::provider_http_client(ai_of(call).provider());
  co_return model_ids(co_await ai::list_provider_models(client));
}

// Lists the models for the profile in the call, which need not be saved: this body stores nothing
// and leaves the live provider as it is.
awaitable<json> ai_model_refresh(const CallRecord& call, records::ModelProfile profile) {
  auto client = ai::provider_http_client(ai::model_profile_to_provider(ai::model_profile_normalize(std::move(profile))));
  co_return model_ids(co_await ai::list_provider_models(client));
}

awaitable<json> ai_model_profiles(const CallRecord& call) {
  co_return records::to_value(co_await ai::load_model_profiles(store_pool(call.state)));
}

// Reads the whole profile store, changes it in memory and writes it back. With profile A active,
// saving B changes just the stored profiles, while saving A also applies it to the live state.
awaitable<json> ai_model_save(const CallRecord& call, records::ModelProfile profile) {
  const auto& pool = store_pool(call.state);
  auto profiles = co_await ai::load_model_profiles(pool);
  // profile is moved away here, so the id to compare and the reply come from the returned record.
  auto saved = ai::model_store_upsert(profiles, std::move(profile));
  // Stored before it is applied: if this throws, the live settings have not been touched.
  co_await ai::save_model_profiles(pool, profiles);
  if (profiles.active_id == saved.id) co_await ai::apply_active_profile(ai_of(call), pool, profiles);
  co_return records::to_value(saved);
}

awaitable<json> ai_model_delete(const CallRecord& call, std::string id) {
  const auto& pool = store_pool(call.state);
  auto profiles = co_await ai::load_model_profiles(pool);
  std::erase_if(profiles.profiles, [&](const auto& p) { return p.id == id; });
  // Comes after the removal, since the deleted profile may have been the active one. An id that
  // matches nothing removes nothing, yet the profiles are still written and applied again.
  ai::model_store_fix_active(profiles);
  co_await ai::save_model_profiles(pool, profiles);
  co_await ai::apply_active_profile(ai_of(call), pool, profiles);
  co_return nullptr;
}

awaitable<json> ai_model_activate(const CallRecord& call, std::string id) {
  const auto& pool = store_pool(call.state);
  auto profiles = co_await ai::load_model_profiles(pool);
  // Precedes the save and the apply, as both work from the choice held in profiles.
  ai::model_store_set_active(profiles, id);
  co_await ai::save_model_profiles(pool, profiles);
  co_await ai::apply_active_profile(ai_of(call), pool, profiles);
  co_return nullptr;
}

// Builds a profile without saving it; ai_model_save is the step that stores one. A key that names
// no preset is a BadParam.
awaitable<json> ai_model_preset(const CallRecord& call, std::string preset) {
  auto profile = ai::model_profile_from_preset(preset);
  if (!profile) throw AppError(ErrorKind::BadParam, "未知预设 " + preset);
  co_return records::to_value(*profile);
}

awaitable<json> ai_presets(const CallRecord& call) {
  json keys = json::array();
  for (auto key : ai::kPresetKeys) keys.push_back(std::string(key));
  co_return keys;
}

awaitable<json> ai_set_permission(const CallRecord& call, records::PermissionConfig config) {
  // Normalized before both uses, so the live value and the stored text carry the same rules.
  config.danger_rules = ai::normalize_danger_rules(config.danger_rules);
  ai_of(call).set_permission(config);
  auto saving = store::store_put_setting(store_pool(call.state), std::string(ai::kPermissionSetting),
                                         records::to_text(config));
  co_await std::move(saving);
  co_return nullptr;
}

awaitable<json> ai_get_permission(const CallRecord& call) { co_return records::to_value(ai_of(call).permission()); }

std::vector<CommandFn> ai_provider_commands() {
  using records::bind;
  return {
      bind<ai_models>("ai_models", "list of texts"),
      bind<ai_test_provider>("ai_test_provider", "JSON value"),
      bind<ai_set_provider, "config">("ai_set_provider", "null"),
      bind<ai_get_provider>("ai_get_provider", "ProviderConfig"),
      bind<ai_get_permission>("ai_get_permission", "PermissionConfig"),
      bind<ai_set_permission, "config">("ai_set_permission", "null"),
      bind<ai_presets>("ai_presets", "list of texts"),
      bind<ai_model_profiles>("ai_model_profiles", "ModelProfileStore"),
      bind<ai_model_save, "profile">("ai_model_save", "ModelProfile"),
      bind<ai_model_delete, "id">("ai_model_delete", "null"),
      bind<ai_model_activate, "id">("ai_model_activate", "null"),
      bind<ai_model_refresh, "profile">("ai_model_refresh", "list of texts"),
      bind<ai_model_preset, "preset">("ai_model_preset", "ModelProfile"),
  };
}

}  // namespace pelorix::commands

// Model profiles: the user's named provider settings, one of them active,
// kept together as one document in the setting `ai.models`. The older
// single-provider setting `ai.provider` seeds the first profile while
// `ai.models` does not exist, and afterwards mirrors the active profile.
//
// The store is not cached: each command loads it, changes it and saves it
// whole. Two profile commands at once are not serialised against each
// other (the later save wins), as with any other setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/provider/ai_state.hpp"
#include "records/ai_records.hpp"
#include "base/runtime.hpp"
#include "store/pool.hpp"

namespace pelorix::ai {

inline constexpr std::string_view kModelsSetting = "ai.models";
inline constexpr std::string_view kProviderSetting = "ai.provider";

using records::ModelProfile;
using records::ModelProfileStore;

// Trims the texts (and the base URL's trailing "/"s), names a nameless
// profile after its model (else "未命名模型"), brings temperature into 0..2
// (a non-finite one to 0.3) and the context window into 1000..2000000, and
// drops a blank proxy. The id and `stream` are left as they are.
ModelProfile model_profile_normalize(ModelProfile profile);
// Keeps `activeId` when it names a profile, else points it at the first
// one (none for an empty list).
void model_store_fix_active(ModelProfileStore& store);
// Normalises every profile, keeps the first of each id, fixes the active id.
ModelProfileStore model_store_normalize(ModelProfileStore store);
const ModelProfile* model_store_active(const ModelProfileStore& store);
// Replaces the profile of the same id in place or appends it (an empty id
// gets a new ULID first); returns the profile as stored.
ModelProfile model_store_upsert(ModelProfileStore& store, ModelProfile profile);
// NotFound "模型档案 {id}" when no profile has the id; the store unchanged.
void model_store_set_active(ModelProfileStore& store, const std::string& id);
records::ProviderConfig model_profile_to_provider(const ModelProfile& profile);
// A profile with the configuration's settings, an empty id and the given
// name; not normalised.
ModelProfile model_profile_from_provider(const records::ProviderConfig& config, std::string name);

// The store from the two setting texts: `ai.models` when it reads, else a
// store of one profile migrated from a non-empty `ai.provider`, else empty.
// Texts that do not read are dropped; never fails.
ModelProfileStore model_store_from_settings(const std::optional<std::string>& models_text,
                                            const std::optional<std::string>& provider_text);

// Loads the store; while `ai.models` does not exist, migrates `ai.provider`
// into it once (written at once). Store errors fail the load.
awaitable<ModelProfileStore> load_model_profiles(const store::StorePool& pool);
awaitable<void> save_model_profiles(const store::StorePool& pool, const ModelProfileStore& store);

// The stored texts of the provider settings and of the profiles. They hold
// API keys, so each is written in one buffer made large enough up front
// (no shorter copy of the key is left in freed memory); the store's
// coroutine write wipes it once stored.
std::string provider_setting_text(const records::ProviderConfig& config);
std::string models_setting_text(const ModelProfileStore& store);

// Copies the active profile into the live provider configuration and into
// `ai.provider`; with no active profile both stay as they are.
awaitable<void> apply_active_profile(AiState& ai, const store::StorePool& pool, const ModelProfileStore& store);

}  // namespace pelorix::ai

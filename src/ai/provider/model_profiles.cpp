/*
 * Keeps the list of model profiles consistent and moves it between memory and the settings store.
 * Loading reads the setting texts, builds a store from them and normalises it; callers then change
 * that store through the upsert and set-active functions and save it whole. Changes to the list
 * end in model_store_fix_active, so the active id names an existing profile whenever there is one.
 * apply_active_profile is a separate step that copies the active profile to the live configuration
 * and its stored mirror.
 */
#include "ai/provider/model_profiles.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

#include "records/record.hpp"
#include "records/secret_text.hpp"
#include "base/error.hpp"
#include "base/secret_buffer.hpp"
#include "base/white_space.hpp"
#include "store/ids.hpp"
#include "store/settings.hpp"

namespace pelorix::ai {
namespace {

void trim(std::string& s) { s = std::string(trim_white_space(s)); }
void trim(SecretBuffer& s) {
  // `kept` points into the buffer of `s`, so the new buffer is built from it before the assignment
  // replaces the old one.
  std::string_view kept = trim_white_space(s.view());
  if (kept.size() != s.size()) s = SecretBuffer(kept);
}

// An absent text and one that does not read give the same empty result; errors other than
// ReadError pass through.
template <class R>
std::optional<R> read_setting(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return records::read_secret_text<R>(*text);
  } catch (const records::ReadError&) {
    return std::nullopt;
  }
}

// The provider settings a profile and a provider configuration share, one
// list for both directions.
template <class From, class To>
void copy_provider_settings(const From& from, To& to) {
  to.base_url = from.base_url;
  to.api_key = from.api_key;
  to.model = from.model;
  to.temperature = from.temperature;
  to.context_window = from.context_window;
  to.proxy = from.proxy;
  to.stream = from.stream;
}

// Room for a record's text: each byte of its texts escaped at most 6-fold
// (\u00XX), and the keys, numbers and punctuation around them.
constexpr std::size_t kEscapedByte = 6;
constexpr std::size_t kRecordFrame = 512;

template <class R>
std::size_t text_room(const R& r) {
  // Texts of 100 bytes together give 6 * 100 + 512 = 1112. A text field added to the record must
  // be counted here too, or the buffer could prove too small and leave a copy of the key behind
  // when it grows.
  std::size_t texts = r.base_url.size() + r.api_key.size() + r.model.size() + (r.proxy ? r.proxy->size() : 0);
  if constexpr (std::is_same_v<R, ModelProfile>) texts += r.id.size() + r.name.size();
  return kEscapedByte * texts + kRecordFrame;
}

}  // namespace

std::string provider_setting_text(const records::ProviderConfig& config) {
  return records::to_secret_text(config, text_room(config));
}

std::string models_setting_text(const ModelProfileStore& store) {
  // One frame for the store itself; each profile then adds its own through text_room.
  std::size_t room = kRecordFrame + kEscapedByte * store.active_id.value_or("").size();
  for (const auto& p : store.profiles) room += text_room(p);
  return records::to_secret_text(store, room);
}

ModelProfile model_profile_normalize(ModelProfile p) {
  trim(p.name);
  trim(p.base_url);
  while (!p.base_url.empty() && p.base_url.back() == '/') p.base_url.pop_back();
  trim(p.model);
  trim(p.api_key);
  // Runs after the model is trimmed, so a model of blanks counts as empty here.
  if (p.name.empty()) p.name = p.model.empty() ? "未命名模型" : p.model;
  // The finite test must come first, as clamp would hand a NaN back unchanged.
  p.temperature = std::isfinite(p.temperature) ? std::clamp(p.temperature, 0.0f, 2.0f) : 0.3f;
  p.context_window = std::clamp<std::uint64_t>(p.context_window, 1000, 2000000);
  if (p.proxy) {
    trim(*p.proxy);
    if (p.proxy->empty()) p.proxy.reset();
  }
  return p;
}

void model_store_fix_active(ModelProfileStore& store) {
  // Tests whether an active id is present, not whether it is empty: "" is kept when a profile has
  // the empty id, as a migrated one does.
  if (store.active_id && model_store_active(store)) return;
  store.active_id = store.profiles.empty() ? std::nullopt : std::optional<std::string>(store.profiles.front().id);
}

ModelProfileStore model_store_normalize(ModelProfileStore store) {
  std::set<std::string> seen;
  std::vector<ModelProfile> kept;
  for (auto& p : store.profiles) {
    // The set takes its own copy of the id, so moving the profile on the next line does not
    // disturb it.
    if (!seen.insert(p.id).second) continue;
    kept.push_back(model_profile_normalize(std::move(p)));
  }
  store.profiles = std::move(kept);
  // Must follow the replacement of the list, since the fallback is the first profile that was
  // kept.
  model_store_fix_active(store);
  return store;
}

// The pointer leads into `store.profiles` and is good until that list changes.
const ModelProfile* model_store_active(const ModelProfileStore& store) {
  if (!store.active_id) return nullptr;
  for (const auto& p : store.profiles) {
    if (p.id == *store.active_id) return &p;
  }
  return nullptr;
}

ModelProfile model_store_upsert(ModelProfileStore& store, ModelProfile profile) {
  ModelProfile p = model_profile_normalize(std::move(profile));
  // The id is given before the search, so a profile that came without one is appended rather than
  // matched to a stored profile with an empty id.
  if (p.id.empty()) p.id = store::store_new_id();
  auto it = std::find_if(store.profiles.begin(), store.profiles.end(), [&](const auto& q) { return q.id == p.id; });
  if (it != store.profiles.end()) *it = p;
  else store.profiles.push_back(p);
  // The first profile put into an empty store becomes the active one here.
  model_store_fix_active(store);
  return p;
}

void model_store_set_active(ModelProfileStore& store, const std::string& id) {
  bool known = std::any_of(store.profiles.begin(), store.profiles.end(), [&](const auto& p) { return p.id == id; });
  if (!known) throw AppError(ErrorKind::NotFound, "模型档案 " + id);
  store.active_id = id;
}

records::ProviderConfig model_profile_to_provider(const ModelProfile& p) {
  records::ProviderConfig c;
  copy_provider_settings(p, c);
  return c;
}

ModelProfile model_profile_from_provider(const records::ProviderConfig& c, std::string name) {
  ModelProfile p;
  p.name = std::move(name);
  copy_provider_settings(c, p);
  return p;
}

ModelProfileStore model_store_from_settings(const std::optional<std::string>& models_text,
                                            const std::optional<std::string>& provider_text) {
  // A models text that does not read falls through to the provider text, the same as an absent
  // one.
  if (auto stored = read_setting<ModelProfileStore>(models_text)) return model_store_normalize(std::move(*stored));
  auto legacy = read_setting<records::ProviderConfig>(provider_text);
  if (!legacy || (legacy->base_url.empty() && legacy->model.empty() && legacy->api_key.empty())) return {};
  // The migrated profile keeps the empty id: it is active under "".
  ModelProfileStore store;
  // The empty name is filled in by the normalising below, from the model if there is one.
  store.profiles.push_back(model_profile_from_provider(*legacy, {}));
  return model_store_normalize(std::move(store));
}

// The settings' texts hold the API keys: each is wiped once read or written
// (store_put_setting's coroutine form wipes its own).
awaitable<ModelProfileStore> load_model_profiles(const store::StorePool& pool) {
  co_return co_await pool.run([](store::Connection& c) {
    auto models = store::store_get_setting(c, kModelsSetting);
    std::optional<std::string> provider;
    // The older setting is fetched only when the newer one is absent. A models text that exists
    // but does not read therefore loads as an empty store, and nothing is written over it here.
    if (!models) provider = store::store_get_setting(c, kProviderSetting);
    std::string none;
    // `none` gives a guard something to wipe when a setting is absent. The guards are declared
    // after the strings, so they run while the strings still exist.
    WipeOnExit wipe_models{models ? *models : none}, wipe_provider{provider ? *provider : none};
    ModelProfileStore store = model_store_from_settings(models, provider);
    // An empty result is not written, so the next load looks at the older setting again.
    if (!models && !store.profiles.empty()) {
      std::string text = models_setting_text(store);
      WipeOnExit wipe_text{text};
      store::store_put_setting(c, kModelsSetting, text);
    }
    return store;
  });
}

awaitable<void> save_model_profiles(const store::StorePool& pool, const ModelProfileStore& store) {
  co_await store::store_put_setting(pool, std::string(kModelsSetting), models_setting_text(store));
}

awaitable<void> apply_active_profile(AiState& ai, const store::StorePool& pool, const ModelProfileStore& store) {
  const ModelProfile* active = model_store_active(store);
  if (!active) co_return;
  records::ProviderConfig config = model_profile_to_provider(*active);
  // The live configuration changes before the write, so it stays changed even if storing the
  // setting fails.
  ai.set_provider(config);
  co_await store::store_put_setting(pool, std::string(kProviderSetting), provider_setting_text(config));
}

}  // namespace pelorix::ai

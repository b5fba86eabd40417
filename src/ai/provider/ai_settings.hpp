// Start-up of the AI settings: the live provider configuration from the
// active model profile (migrating `ai.provider` once) and the permission
// settings from `ai.permission`. Nothing here fails start-up: a store that
// cannot be read gives an empty profile store, the default provider
// configuration and the default permissions, silently.
#pragma once

#include <memory>

#include "ai/provider/ai_state.hpp"
#include "base/runtime.hpp"
#include "store/pool.hpp"

namespace pelorix::ai {

awaitable<std::shared_ptr<AiState>> ai_settings_start(const store::StorePool& pool);

}  // namespace pelorix::ai

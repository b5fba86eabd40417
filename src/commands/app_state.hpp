// AppState: the application's state that every command reaches through its
// CallRecord. Built once at start-up; members are added as areas arrive.
#pragma once

#include <memory>

#include "server/command.hpp"
#include "server/platform.hpp"
#include "vault/vault.hpp"

namespace pelorix {

struct AppState {
  AppHandle* app = nullptr;
  HostPlatform platform;
  std::shared_ptr<vault::Vault> vault;  // set at start-up by vault::vault_start
};

}  // namespace pelorix

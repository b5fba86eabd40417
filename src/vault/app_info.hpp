// What `app_info` answers: product name, version and the vault status.
#pragma once

#include "base/json.hpp"
#include "vault/vault.hpp"

namespace pelorix::vault {

inline constexpr char kProductName[] = "Pelorix";
inline constexpr char kProductVersion[] = "0.2.0";

// {"name", "vault": VaultStatus, "version"}; never fails.
json app_info(const Vault& vault);

}  // namespace pelorix::vault

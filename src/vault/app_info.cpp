/*
 * Joins the two product constants with the vault status read at call time.
 */
#include "vault/app_info.hpp"

namespace pelorix::vault {

json app_info(const Vault& vault) {
  return json{{"name", kProductName}, {"version", kProductVersion}, {"vault", to_json(vault_get_status(vault))}};
}

}  // namespace pelorix::vault

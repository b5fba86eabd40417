// The SSH layer's view of the known-host table, served by the store. Kept
// here so neither the store nor the transport depends on the other.
#pragma once

#include <memory>

#include "store/pool.hpp"
#include "transport/ssh/host_key.hpp"

namespace pelorix::commands {

// Lookups and upserts on `pool`'s known_host table; Db on failure.
std::shared_ptr<ssh::KnownHostLookup> store_known_hosts(store::StorePool pool);

}  // namespace pelorix::commands

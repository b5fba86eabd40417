// Known SSH host keys: one fingerprint per (host, port, key type), compared
// byte for byte. The SSH layer reaches these through an adapter in the
// command area, so the store does not depend on the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "store/connection.hpp"
#include "store/pool.hpp"

namespace pelorix::store {

struct KnownHostInfo {
  std::string id;
  std::string host;
  std::int32_t port = 0;
  std::string key_type;
  std::string fingerprint;
  std::int64_t added_at = 0;
};

KnownHostInfo store_read_known_host_row(Statement& st);
// camelCase keys, all six always present.
json known_host_to_json(const KnownHostInfo& info);

std::optional<KnownHostInfo> store_find_known_host(Connection& conn, const std::string& host, std::int32_t port,
                                                   const std::string& key_type);
awaitable<std::optional<KnownHostInfo>> store_find_known_host(StorePool pool, std::string host, std::int32_t port,
                                                              std::string key_type);

// Stores the fingerprint of the triple with added_at now: a new row, or the
// existing one rewritten in place (same id). One statement, so two writers
// accepting the same new key both succeed and the later one wins.
void store_upsert_known_host(Connection& conn, const std::string& host, std::int32_t port,
                             const std::string& key_type, const std::string& fingerprint);
awaitable<void> store_upsert_known_host(StorePool pool, std::string host, std::int32_t port, std::string key_type,
                                        std::string fingerprint);

// Ordered by host (byte order), then port.
std::vector<KnownHostInfo> store_list_known_hosts(Connection& conn);
// An unknown id is no error.
void store_remove_known_host(Connection& conn, const std::string& id);

}  // namespace pelorix::store

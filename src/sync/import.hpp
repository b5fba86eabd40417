// Applying a bundle from a peer: groups (parents first), then credentials
// re-sealed under this server's key, then assets with their time-stamp
// rule. Each record is written on its own; a refused one is counted and
// explained in the report, and what was written before a fatal error stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "records/sync_records.hpp"
#include "store/connection.hpp"
#include "vault/vault.hpp"

namespace pelorix::sync {

// Unsupported "同步协议版本不一致：本机 1，对端 {}。…" unless protocol 1.
void check_sync_protocol(const records::SyncBundle& bundle);

// BadParam "非法 ID: {}" unless exactly 26 ASCII letters or digits.
void check_sync_id(std::string_view id);

// Indexes of `groups` in writing order: by the number of ancestors found in
// the list (at most 65, so a loop ends), stable among equals.
std::vector<std::size_t> sync_order_groups(const std::vector<records::GroupPayload>& groups);

// About how many bytes the decoded bundle holds (its records and their
// longer texts), so its memory can be given back once it is gone.
std::size_t sync_bundle_bytes(const records::SyncBundle& bundle);

// Blocking. Fatal, in this order: a protocol other than 1 (nothing
// written); a bundle with credentials while the vault holds no key
// (VaultLocked, after the groups); a failing encryption. Every other
// problem is per record. An incoming asset older than the local copy is
// skipped unless `force`; an equal one is written. The built-in asset is
// never written. A group whose parent would close a loop is stored at the
// top level with a warning, so group walkers always reach the top. Key
// paths and file references are stored as from the peer, so no export opens
// them. `check_files_in`, the data directory (relative paths are taken
// against it), adds a warning for each such path that names nothing here;
// a relay passes none, since the answer would tell a token holder which
// paths exist on this host.
records::ImportReport apply_sync_bundle(store::Connection& conn, const vault::Vault& vault,
                                        const records::SyncBundle& bundle, bool force,
                                        const std::optional<std::filesystem::path>& check_files_in);

}  // namespace pelorix::sync

// The digest a peer reads first: every stored asset but the built-in one,
// tombstones included, with the time stamps the peer compares.
#pragma once

#include "records/sync_records.hpp"
#include "store/connection.hpp"

namespace pelorix::sync {

inline constexpr std::uint32_t kSyncProtocol = 1;
inline constexpr std::string_view kSyncAppVersion = "0.2.0";

// Blocking. Assets by sort, then name; creates the origin id on first use.
// Store errors unchanged.
records::SyncDigest build_sync_digest(store::Connection& conn);

}  // namespace pelorix::sync

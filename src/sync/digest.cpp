/*
 * Reads the asset list once and moves its fields into digest records, then stamps the result with
 * the origin id, protocol and app version. Deleted rows are kept so that a peer can learn of
 * deletions.
 */
#include "sync/digest.hpp"

#include "store/assets.hpp"
#include "sync/token.hpp"

namespace pelorix::sync {

records::SyncDigest build_sync_digest(store::Connection& conn) {
  records::SyncDigest digest;
  for (auto& row : store::store_list_assets(conn, /*include_deleted=*/true)) {
    if (row.builtin) continue;
    // The peer learns whether a credential is linked, not its id or content.
    const bool has_cred = row.cred_id.has_value();
    digest.assets.push_back({std::move(row.id), std::move(row.name), std::move(row.kind), std::move(row.host),
                             std::move(row.username), row.updated_at, row.deleted_at, has_cred,
                             std::move(row.group_id)});
  }
  digest.origin = sync_origin_id(conn);
  digest.protocol = kSyncProtocol;
  digest.app_version = std::string(kSyncAppVersion);
  digest.desktop = false;
  return digest;
}

}  // namespace pelorix::sync

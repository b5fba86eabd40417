// The bundle a peer asks for: the listed assets, the groups they sit in with
// their ancestors, and on request their credentials in plain text. Nothing
// is written; warnings (key files that could not travel) go to the log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "records/sync_records.hpp"
#include "store/assets.hpp"
#include "store/connection.hpp"
#include "vault/credential_store.hpp"
#include "vault/vault.hpp"

namespace pelorix::sync {

// protocol 1, `origin`, exportedAt now, no records.
records::SyncBundle new_sync_bundle(std::string origin);

// Every column but `builtin`, copied unchanged.
records::AssetPayload asset_to_payload(store::AssetRow row);

// The secret to send for a credential whose plain text is `text`: a private
// key saved here (`row.ref_local`) that refers to a readable key file gets
// the file's text inline (with its passphrase kept); anything else goes
// unchanged, with a warning when a file reference stays (from a peer, or a
// file that cannot be read or holds no private key). A reference from a peer
// is never opened: the sync token would otherwise read the server's files.
SecretBuffer sync_export_key_file(SecretBuffer text, const vault::CredentialRow& row,
                                  const std::filesystem::path& data_dir, std::vector<std::string>& warnings);

// Blocking. Unknown ids and the built-in asset are skipped silently. A key
// path travels as a synthetic key credential only when it was chosen here
// (`key_path_local`); one from a peer is exported as stored, unopened. The
// vault is needed only when a credential has to be decrypted (VaultLocked
// then); store errors other than a missing row, and decryption errors, end
// the export. Synthetic key credentials come first in `creds`, in asset
// order. Each warning is logged as "导出警告：{}" (target sync).
records::SyncBundle build_sync_bundle(store::Connection& conn, const vault::Vault& vault,
                                      const std::filesystem::path& data_dir, const records::SyncExportArgs& args);

}  // namespace pelorix::sync

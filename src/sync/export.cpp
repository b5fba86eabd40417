/*
 * Turns a list of asset ids into a bundle in three passes: assets first, then the groups and the
 * credentials those assets turned out to need. The first pass fills ordered id sets which the
 * later passes read, so a group or credential shared by several assets is sent once. Private keys
 * held in files are read and placed inline where allowed, and plain copies made on the way are
 * wiped. Problems with key files gather in one warning list that is logged at the end, while vault
 * errors propagate and end the export.
 */
#include "sync/export.hpp"

#include <set>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/white_space.hpp"
#include "store/groups.hpp"
#include "store/ids.hpp"
#include "sync/digest.hpp"
#include "sync/key_text.hpp"
#include "sync/token.hpp"
#include "vault/credentials.hpp"

namespace pelorix::sync {
namespace {

constexpr const char* kPeerPathNote =
    " 来自同步对端，不是本机用户设置的：按原样导出，不读这个文件。要让私钥正文随行，请在本机重新设置该路径";

// Ids in the order first added, each once.
class IdSet {
 public:
  // Returns false for an id already present, which callers use both to skip duplicates and to end
  // a walk.
  bool add(const std::string& id) {
    if (!seen_.insert(id).second) return false;
    order_.push_back(id);
    return true;
  }
  const std::vector<std::string>& ids() const { return order_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> order_;
};

// The asset's group and its ancestors. Stops at a group already taken (a
// shared ancestor, or a loop) and after 64 reads; the 65th id is still
// recorded, so a deeper chain travels 65 levels.
void collect_groups(store::Connection& conn, std::string id, IdSet& groups) {
  // The id is recorded before its row is read, and the count is tested after the add. That is why
  // pass 65 records an id but does no read. In a loop A to B to A, the third add returns false and
  // the walk ends.
  for (int count = 1;; ++count) {
    if (!groups.add(id) || count == 65) return;
    std::optional<std::string> parent;
    try {
      parent = store::store_get_group(conn, id).parent_id;
    } catch (const AppError&) {
      // A group that cannot be read ends the chain here; its id stays in the set, and
      // build_sync_bundle drops it when its own read fails.
      return;
    }
    if (!parent) return;
    id = std::move(*parent);
  }
}

std::optional<vault::CredentialRow> find_credential(store::Connection& conn, const std::string& id) {
  try {
    return vault::store_get_credential(conn, id);
  } catch (const AppError&) {
    // Callers treat a credential that cannot be read as absent, so a dangling link does not stop
    // the export.
    return std::nullopt;
  }
}

// The passphrase a key file travels with: the text of the asset's linked
// credential unless that is itself a private key. Decrypting needs the
// vault; a locked one ends the export.
SecretBuffer linked_passphrase(store::Connection& conn, const vault::Vault& vault, const store::AssetRow& asset) {
  // An empty buffer stands for no passphrase: nothing linked, the row not found, or a linked
  // private key. The vault is not asked for its key in these cases, so they work while it is
  // locked.
  if (!asset.cred_id) return {};
  auto row = find_credential(conn, *asset.cred_id);
  if (!row || row->kind == vault::kPrivateKeyKind) return {};
  return vault::vault_decrypt_credential(vault::vault_current_dek(vault), *row);
}

void wipe(vault::PrivateKeyPayload& p) {
  for (auto* part : {&p.key, &p.ref, &p.passphrase})
    if (*part) wipe_string(**part);
}

// The encoded private-key record with `key_text` inline; the plain copies
// made on the way are wiped.
SecretBuffer inline_key_secret(std::string key_text, std::optional<std::string_view> passphrase) {
  // The record and its encoded text both hold the key in plain form. The encoded text is copied
  // into the SecretBuffer first, then both are wiped, so the returned buffer is the copy left to
  // the caller.
  auto record = vault::private_key_secret_from_string(std::move(key_text), passphrase);
  std::string encoded = vault::vault_encode_secret(record);
  SecretBuffer secret(encoded);
  wipe_string(encoded);
  wipe(record);
  return secret;
}

// Carries the key file of a key-authenticated asset along as a synthetic
// credential; false when the file could not travel.
bool carry_key_file(store::Connection& conn, const vault::Vault& vault, const std::filesystem::path& data_dir,
                    const store::AssetRow& asset, records::AssetPayload& payload, records::SyncBundle& bundle,
                    IdSet& key_creds, std::vector<std::string>& warnings) {
  // The file is read before the passphrase is fetched, so an unreadable file costs a warning and
  // leaves payload and bundle untouched. The caller then falls back to exporting the asset's
  // linked credential.
  std::string key_text;
  try {
    key_text = read_private_key_file(*asset.key_path, data_dir);
  } catch (const AppError& e) {
    warnings.push_back("资产「" + asset.name + "」引用的私钥文件 " + *asset.key_path + " 读不到（" + e.display() +
                       "），私钥正文未能随行：这次同步到对端后仍然连不上该主机。请把私钥存入凭据库，或在对端重新指定该文件路径后重试");
    return false;
  }
  SecretBuffer passphrase;
  try {
    // Plain std::string memory is not cleared on destruction, so the key text is wiped by hand
    // before a vault error travels on.
    passphrase = linked_passphrase(conn, vault, asset);
  } catch (...) {
    wipe_string(key_text);
    throw;
  }
  SecretBuffer secret = inline_key_secret(std::move(key_text), passphrase.view());
  std::string id = "synckey-" + asset.id;
  // An asset listed twice yields the same id, and the set keeps its key from being added twice.
  // The id is copied here because the next statement moves it into the payload.
  if (key_creds.add(id)) bundle.creds.push_back({id, asset.name + " 的私钥", std::string(vault::kPrivateKeyKind), std::move(secret)});
  // Points the asset at the inline key and drops the path, which would mean nothing on the peer.
  // An asset with id X then refers to credential synckey-X instead of the one it was linked to.
  payload.cred_id = std::move(id);
  payload.key_path.reset();
  return true;
}

}  // namespace

records::SyncBundle new_sync_bundle(std::string origin) {
  records::SyncBundle bundle;
  bundle.protocol = kSyncProtocol;
  bundle.origin = std::move(origin);
  bundle.exported_at = store::store_now_ms();
  return bundle;
}

// The initialiser is positional, so its order must match the field order of AssetPayload; two
// swapped text fields would still compile.
records::AssetPayload asset_to_payload(store::AssetRow r) {
  return {std::move(r.id),       std::move(r.group_id), std::move(r.kind),         std::move(r.name),
          std::move(r.host),     r.port,                std::move(r.username),     std::move(r.auth_kind),
          std::move(r.key_path), std::move(r.cred_id),  std::move(r.options_json), std::move(r.tags),
          std::move(r.note),     r.sort,                r.created_at,              r.updated_at,
          r.deleted_at};
}

SecretBuffer sync_export_key_file(SecretBuffer text, const vault::CredentialRow& row,
                                  const std::filesystem::path& data_dir, std::vector<std::string>& warnings) {
  if (row.kind != vault::kPrivateKeyKind) return text;
  auto parsed = vault::vault_parse_secret(text.view());
  // Wipes the parsed copies on each way out, including an exception. It holds a reference, so it
  // has to be declared after `parsed` and is destroyed before it.
  struct WipePayloadOnExit {
    vault::PrivateKeyPayload& p;
    ~WipePayloadOnExit() { wipe(p); }
  } wipe_parsed{parsed};
  // The key is already inline, so the text travels as it is.
  if (!parsed.ref) return text;
  if (!row.ref_local) {
    warnings.push_back("凭据「" + row.name + "」引用的私钥文件路径 " + *parsed.ref + kPeerPathNote);
    return text;
  }
  try {
    // The passphrase comes from the record itself here, unlike carry_key_file, which takes it from
    // the asset's linked credential.
    return inline_key_secret(read_private_key_file(*parsed.ref, data_dir), parsed.passphrase);
  } catch (const AppError& e) {
    warnings.push_back("凭据「" + row.name + "」引用的私钥文件 " + *parsed.ref + " 读不到（" + e.display() +
                       "），私钥正文未能随行：对端连接时会因找不到这个文件而失败。请把私钥存入凭据库后重试");
    return text;
  }
}

records::SyncBundle build_sync_bundle(store::Connection& conn, const vault::Vault& vault,
                                      const std::filesystem::path& data_dir, const records::SyncExportArgs& args) {
  records::SyncBundle bundle = new_sync_bundle(sync_origin_id(conn));
  // `creds` holds ids of stored rows still to be decrypted; `key_creds` holds synthetic ids whose
  // secrets are already in the bundle. Mixing them would send the last pass looking for rows under
  // synthetic ids.
  IdSet groups, creds, key_creds;
  std::vector<std::string> warnings;

  for (const auto& asset_id : args.asset_ids) {
    store::AssetRow asset;
    try {
      asset = store::store_get_asset(conn, asset_id);
    } catch (const AppError& e) {
      // An id with no row is passed over, while other store errors end the export rather than
      // yield a bundle that silently lacks assets.
      if (e.kind() == ErrorKind::NotFound) continue;
      throw;
    }
    if (asset.builtin) continue;
    if (asset.group_id) collect_groups(conn, *asset.group_id, groups);

    // Works on a copy, since carry_key_file may rewrite the payload while it still reads the
    // stored path and credential link from `asset`.
    records::AssetPayload payload = asset_to_payload(asset);
    bool carried = false;
    if (args.with_creds && asset.auth_kind == "key" && asset.key_path && !trim_white_space(*asset.key_path).empty()) {
      if (asset.key_path_local)
        carried = carry_key_file(conn, vault, data_dir, asset, payload, bundle, key_creds, warnings);
      else
        warnings.push_back("资产「" + asset.name + "」的私钥文件路径 " + *asset.key_path + kPeerPathNote);
    }
    // After a successful carry, the payload's credential id is the synthetic one and needs no
    // lookup. Otherwise the linked credential is queued, also when the key file could not be read.
    if (args.with_creds && !carried && payload.cred_id) creds.add(*payload.cred_id);
    bundle.assets.push_back(std::move(payload));
  }

  for (const auto& id : groups.ids()) {
    try {
      auto g = store::store_get_group(conn, id);
      bundle.groups.push_back({std::move(g.id), std::move(g.parent_id), std::move(g.name), g.sort, g.created_at,
                               g.updated_at});
    } catch (const AppError&) {
    }
  }

  // The data key is requested once, and not at all when no stored credential is queued, so such an
  // export does not fail here on a locked vault.
  if (!creds.ids().empty()) {
    SecretBuffer dek = vault::vault_current_dek(vault);
    for (const auto& id : creds.ids()) {
      auto row = find_credential(conn, id);
      // The asset keeps its link to the absent credential; import_asset on the receiving side
      // clears a link it cannot resolve.
      if (!row) continue;
      SecretBuffer text = sync_export_key_file(vault::vault_decrypt_credential(dek, *row), *row, data_dir, warnings);
      bundle.creds.push_back({row->id, row->name, row->kind, std::move(text)});
    }
  }

  for (const auto& w : warnings) log_warn("sync", "导出警告：" + w);
  return bundle;
}

}  // namespace pelorix::sync

/*
 * Writes a peer's bundle into the local store in dependency order, so that links can be checked
 * against rows already present. Groups and assets whose links lead nowhere here are kept with the
 * link cleared and a warning. Record-level refusals are caught inside the step for that record and
 * counted in one shared report, while vault and encryption errors pass through to the caller.
 * Upserts are keyed by id, so importing the same record again updates its row.
 */
#include "sync/import.hpp"

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <unordered_map>

#include "base/error.hpp"
#include "base/white_space.hpp"
#include "store/assets.hpp"
#include "store/builtin_asset.hpp"
#include "store/groups.hpp"
#include "store/key_files.hpp"
#include "store/transaction.hpp"
#include "sync/digest.hpp"
#include "vault/credentials.hpp"
#include "vault/secret_cipher.hpp"

namespace pelorix::sync {
namespace {

using records::ImportReport;
using store::Connection;

// A lookup whose failure, of whatever kind, counts as "not here".
template <class F>
bool found(F&& lookup) {
  // Only AppError is turned into false; other exceptions pass through.
  try {
    lookup();
    return true;
  } catch (const AppError&) {
    return false;
  }
}

bool group_here(Connection& conn, const std::string& id) {
  return found([&] { store::store_get_group(conn, id); });
}
bool credential_here(Connection& conn, const std::string& id) {
  return found([&] { vault::store_get_credential(conn, id); });
}

// Unlike the lookups built on `found`, a store error here is passed on, so the caller refuses the
// record instead of counting it as new. The query does not look at deleted_at, so a tombstone
// counts as existing.
bool row_exists(Connection& conn, std::string_view sql, const std::string& id) {
  auto st = conn.prepare(sql);
  st.bind_all(id);
  return st.step();
}

// Nothing can be found at `path` on this server (links followed), a
// relative path taken against the data directory as connecting takes it.
bool missing_here(const std::string& path, const std::filesystem::path& data_dir) {
  // File system calls stop at the first NUL, so such a path would otherwise be tested as its
  // shorter prefix.
  if (path.find('\0') != std::string::npos) return true;
  std::error_code ec;
  // With an error code given, exists() does not throw but returns false, so a path that cannot be
  // examined also counts as missing.
  return !std::filesystem::exists(store::store_resolve_key_path(path, data_dir), ec);
}

// Returns the trimmed form, which is what gets stored. A name of nothing but white space is
// refused with the caller's message.
std::string trimmed_name(std::string_view name, const char* blank_refusal) {
  std::string out(trim_white_space(name));
  if (out.empty()) throw AppError(ErrorKind::BadParam, blank_refusal);
  return out;
}

void import_group(Connection& conn, const records::GroupPayload& g, ImportReport& report) {
  std::optional<std::string> parent = g.parent_id;
  // Groups arrive parents first, so a parent from the same bundle has normally been written by
  // now.
  if (parent && !group_here(conn, *parent)) {
    report.warnings.push_back("分组「" + g.name + "」的上级分组不在本机，已作为顶级分组导入");
    parent.reset();
  }
  try {
    // The loop check and the write share one transaction, so two imports
    // at once cannot close a loop between them.
    std::optional<store::Transaction> tx;
    // SQLite does not nest BEGIN, so a caller's open transaction is joined and left for the caller
    // to commit. Otherwise Immediate takes the write lock before the loop check reads. As `tx`
    // lives inside the try block, an error rolls it back before the handler below records the
    // refusal.
    if (!conn.in_transaction()) tx.emplace(conn, store::TxMode::Immediate);
    if (parent && !found([&] { store::check_new_parent(conn, g.id, *parent); })) {
      report.warnings.push_back("分组「" + g.name + "」挂到上级分组下会形成环，已作为顶级分组导入");
      parent.reset();
    }
    check_sync_id(g.id);
    std::string name = trimmed_name(g.name, "分组名称不能为空");
    // Has to be asked before the upsert, after which the row exists either way.
    const bool existed = row_exists(conn, "SELECT id FROM asset_group WHERE id = ?", g.id);
    // The update branch leaves out created_at, so an existing group keeps its local creation time.
    conn.execute(
        "INSERT INTO asset_group(id, parent_id, name, sort, created_at, updated_at) VALUES(?,?,?,?,?,?) "
        "ON CONFLICT(id) DO UPDATE SET parent_id = excluded.parent_id, name = excluded.name, sort = excluded.sort, "
        "updated_at = excluded.updated_at",
        g.id, parent, name, g.sort, g.created_at, g.updated_at);
    // Counted after the commit, so that a failed commit ends up as a refusal and not as a created
    // or updated group.
    if (tx) tx->commit();
    ++(existed ? report.groups_updated : report.groups_created);
  } catch (const AppError& e) {
    ++report.refused;
    report.warnings.push_back("分组「" + g.name + "」未能导入：" + e.display());
  }
}

// Fatal errors (no data key, a failing encryption) leave through here.
// Each row is stored as from a peer (ref_local false).
void import_credentials(Connection& conn, const vault::Vault& vault, const std::vector<records::CredPayload>& creds,
                        const std::optional<std::filesystem::path>& check_files_in, ImportReport& report) {
  // Fetched before the loop, so a vault without a key fails before a credential is written.
  const SecretBuffer dek = vault::vault_current_dek(vault);
  const std::string kek_hint = vault::vault_get_status(vault).mode == vault::VaultMode::Dpapi ? "dpapi" : "master:0";
  for (const auto& c : creds) {
    const bool existed = credential_here(conn, c.id);
    // Sits outside the try block on purpose: a failing encryption ends the import, whereas a
    // failing write below refuses just this credential and goes on with the next.
    auto sealed = vault::vault_encrypt_secret(dek, {c.secret.data(), c.secret.size()});
    try {
      vault::store_upsert_credential(
          conn, {c.name, c.kind, std::move(sealed.nonce), std::move(sealed.blob), kek_hint, c.id, false});
    } catch (const AppError& e) {
      ++report.refused;
      report.warnings.push_back("凭据「" + c.name + "」未能导入：" + e.display());
      continue;
    }
    ++(existed ? report.creds_updated : report.creds_created);
    // The rest serves only the warning about a missing key file, so the secret is not parsed
    // unless that check was asked for.
    if (!check_files_in || c.kind != vault::kPrivateKeyKind) continue;
    auto parsed = vault::vault_parse_secret(c.secret.view());
    // Parsing made plain copies of the key and passphrase, which are wiped at once; just the path
    // is needed below.
    if (parsed.key) wipe_string(*parsed.key);
    if (parsed.passphrase) wipe_string(*parsed.passphrase);
    if (parsed.ref && missing_here(*parsed.ref, *check_files_in))
      report.warnings.push_back("凭据「" + c.name + "」引用的私钥文件 " + *parsed.ref + " 在本机不存在，连接会失败");
  }
}

// Every path in the row now came from the peer: key_path_local is cleared.
void write_asset(Connection& conn, const records::AssetPayload& a, const std::string& name) {
  // On conflict, created_at and builtin keep their stored values; a new row gets builtin 0. The
  // bound values must follow the column list, with the last two columns written as literals.
  conn.execute(
      "INSERT INTO asset(id, group_id, kind, name, host, port, username, auth_kind, key_path, cred_id, options_json, "
      "tags, note, sort, created_at, updated_at, deleted_at, builtin, key_path_local) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,0) "
      "ON CONFLICT(id) DO UPDATE SET group_id = excluded.group_id, kind = excluded.kind, name = excluded.name, "
      "host = excluded.host, port = excluded.port, username = excluded.username, auth_kind = excluded.auth_kind, "
      "key_path = excluded.key_path, cred_id = excluded.cred_id, options_json = excluded.options_json, "
      "tags = excluded.tags, note = excluded.note, sort = excluded.sort, updated_at = excluded.updated_at, "
      "deleted_at = excluded.deleted_at, key_path_local = 0",
      a.id, a.group_id, a.kind, name, a.host, a.port, a.username, a.auth_kind, a.key_path, a.cred_id, a.options_json,
      a.tags, a.note, a.sort, a.created_at, a.updated_at, a.deleted_at);
}

// Takes the payload by value because links that cannot be resolved here are cleared in it before
// writing.
void import_asset(Connection& conn, records::AssetPayload a, bool force,
                  const std::optional<std::filesystem::path>& check_files_in, ImportReport& report) {
  if (a.group_id && !group_here(conn, *a.group_id)) {
    report.warnings.push_back("资产「" + a.name + "」原属的分组不在本机，已导入到「未分组」");
    a.group_id.reset();
  }
  if (a.cred_id && !credential_here(conn, *a.cred_id)) {
    report.warnings.push_back("资产「" + a.name + "」关联的凭据不在本机，已解除关联（同步时没勾选「含凭据」？）");
    a.cred_id.reset();
  }
  std::optional<store::AssetRow> local;
  // A failed read leaves `local` empty, and the asset then goes on to the write without a
  // time-stamp comparison.
  try {
    local = store::store_get_asset(conn, a.id);
  } catch (const AppError&) {
  }
  // Comes before the time-stamp rule, so `force` cannot overwrite a built-in row.
  if (local && local->builtin) {
    ++report.refused;
    return;
  }
  // Strictly newer: local 2000 against peer 1500 is skipped, while 2000 against 2000 is written,
  // so a tie goes to the peer.
  if (local && local->updated_at > a.updated_at && !force) {
    ++report.skipped_newer;
    report.warnings.push_back("「" + local->name + "」本机这份更新（" + std::to_string(local->updated_at) + " > 对端 " +
                              std::to_string(a.updated_at) + "），已跳过；要覆盖请勾选「强制覆盖」");
    return;
  }
  try {
    // Covers the reserved id even when no local row was read above, so a peer cannot create the
    // built-in asset either.
    if (a.id == store::kBuiltinAssetId)
      throw AppError(ErrorKind::BadParam, "内置资产「当前设备」不接受同步写入（本机在每台设备上都是各自身份）");
    check_sync_id(a.id);
    std::string name = trimmed_name(a.name, "资产名称不能为空");
    const bool existed = row_exists(conn, "SELECT id FROM asset WHERE id = ?", a.id);
    write_asset(conn, a, name);
    ++(existed ? report.assets_updated : report.assets_created);
  } catch (const AppError& e) {
    ++report.refused;
    report.warnings.push_back("资产「" + a.name + "」未能导入：" + e.display());
    return;
  }
  // Runs after a successful write and changes nothing in the row. Deleted assets are left out, as
  // are assets that do not authenticate with a key.
  if (check_files_in && !a.deleted_at && a.auth_kind == "key" && a.key_path &&
      !trim_white_space(*a.key_path).empty() && missing_here(*a.key_path, *check_files_in))
    report.warnings.push_back("资产「" + a.name + "」引用的私钥文件 " + *a.key_path + " 在本机不存在，连接会失败");
}

}  // namespace

void check_sync_protocol(const records::SyncBundle& bundle) {
  if (bundle.protocol == kSyncProtocol) return;
  throw AppError(ErrorKind::Unsupported, "同步协议版本不一致：本机 " + std::to_string(kSyncProtocol) + "，对端 " +
                                             std::to_string(bundle.protocol) + "。请把两端升到同一版本后再同步。");
}

void check_sync_id(std::string_view id) {
  // Compares explicit ASCII ranges, so the locale has no say and a multi-byte character fails. The
  // length is counted in bytes.
  const bool ok = id.size() == 26 && std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                  });
  if (!ok) throw AppError(ErrorKind::BadParam, "非法 ID: " + std::string(id));
}

// Walks up from each group and counts the ancestors found in the list, then sorts indexes by that
// depth. For C under B, B under A, and A, listed in that order, the depths are 2, 1, 0 and the
// result is 2, 1, 0.
std::vector<std::size_t> sync_order_groups(const std::vector<records::GroupPayload>& groups) {
  // The keys are views into `groups`, which must stay unchanged while the map is used. With a
  // repeated id, the last entry is the one looked up.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < groups.size(); ++i) index[groups[i].id] = i;
  std::vector<std::size_t> depth(groups.size(), 0);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto* g = &groups[i];
    while (g->parent_id) {
      auto it = index.find(*g->parent_id);
      // A parent outside the list ends the walk; whether it exists in the store is for
      // import_group to find out.
      if (it == index.end()) break;
      // A group in a loop would walk for ever, so it stops at 65 and sorts last. If A and B name
      // each other and neither is stored, both get 65: the first written finds no parent and goes
      // to the top level, and the second can then hang under it.
      if (++depth[i] > 64) {
        depth[i] = 65;
        break;
      }
      g = &groups[it->second];
    }
  }
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indexes leaves the caller's payloads in place, and stability keeps the peer's order
  // among groups of equal depth.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
  return order;
}

// An estimate: fixed record sizes plus the texts likely to be long. Ids, hosts and group names are
// not added beyond their record's own size.
std::size_t sync_bundle_bytes(const records::SyncBundle& bundle) {
  std::size_t n = bundle.groups.size() * sizeof(records::GroupPayload) +
                  bundle.assets.size() * sizeof(records::AssetPayload) +
                  bundle.creds.size() * sizeof(records::CredPayload);
  for (const auto& a : bundle.assets) n += a.name.size() + a.options_json.size() + a.tags.size() + a.note.size();
  for (const auto& c : bundle.creds) n += c.secret.size();
  return n;
}

records::ImportReport apply_sync_bundle(Connection& conn, const vault::Vault& vault, const records::SyncBundle& bundle,
                                        bool force, const std::optional<std::filesystem::path>& check_files_in) {
  check_sync_protocol(bundle);
  ImportReport report;
  // The order matters: import_asset clears links to groups and credentials that are not stored
  // yet, so writing assets earlier would cut them loose.
  for (std::size_t i : sync_order_groups(bundle.groups)) import_group(conn, bundle.groups[i], report);
  // Without credentials the vault is not touched, so a bundle of groups and assets can be applied
  // while it is locked.
  if (!bundle.creds.empty()) import_credentials(conn, vault, bundle.creds, check_files_in, report);
  for (const auto& asset : bundle.assets) import_asset(conn, asset, force, check_files_in, report);
  return report;
}

}  // namespace pelorix::sync

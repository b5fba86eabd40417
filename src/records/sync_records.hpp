// Records of asset sync: the payloads that travel between installations
// (bundle, group, asset, credential, digest, import report), the stored peer
// link, and the arguments of the sync commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "base/secret_buffer.hpp"

namespace pelorix::records {

// The sort position and both times may be missing and then read as 0, so
// {"id":"a","parentId":null,"name":"x"} is a complete group.
struct GroupPayload {
  std::string id;
  // Refers to the parent by id rather than nesting it, so a bundle can carry a whole group tree as
  // one flat list.
  std::optional<std::string> parent_id;
  std::string name;
  std::int64_t sort = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static constexpr std::string_view record_name = "GroupPayload";
  static const auto& fields() {
    static const auto f = records::fields(
        field("id", &GroupPayload::id), field("parentId", &GroupPayload::parent_id), field("name", &GroupPayload::name),
        defaulted("sort", &GroupPayload::sort), defaulted("createdAt", &GroupPayload::created_at),
        defaulted("updatedAt", &GroupPayload::updated_at));
    return f;
  }
};

// Refers to its credential by `cred_id` alone. The secret travels in a separate CredPayload, so an
// asset can be sent without it.
struct AssetPayload {
  std::string id;
  std::optional<std::string> group_id;
  std::string kind;
  std::string name;
  std::optional<std::string> host;
  std::optional<std::int32_t> port;
  std::optional<std::string> username;
  std::optional<std::string> auth_kind;
  std::optional<std::string> key_path;
  std::optional<std::string> cred_id;
  std::string options_json = "{}";  // JSON text, carried unparsed
  std::string tags;
  std::string note;
  std::int64_t sort = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;  // set on a tombstone

  static constexpr std::string_view record_name = "AssetPayload";
  // `optionsJson` states its own fallback because the empty string that suits `tags` and `note` is
  // not JSON text, while {} parses as an empty object. `deletedAt` falls back to nullopt, so an
  // asset sent without it is no tombstone.
  static const auto& fields() {
    static const auto f = records::fields(
        field("id", &AssetPayload::id), field("groupId", &AssetPayload::group_id), field("kind", &AssetPayload::kind),
        field("name", &AssetPayload::name), field("host", &AssetPayload::host), field("port", &AssetPayload::port),
        field("username", &AssetPayload::username), field("authKind", &AssetPayload::auth_kind),
        field("keyPath", &AssetPayload::key_path), field("credId", &AssetPayload::cred_id),
        field("optionsJson", &AssetPayload::options_json, std::string("{}")), defaulted("tags", &AssetPayload::tags),
        defaulted("note", &AssetPayload::note), defaulted("sort", &AssetPayload::sort),
        defaulted("createdAt", &AssetPayload::created_at), defaulted("updatedAt", &AssetPayload::updated_at),
        field("deletedAt", &AssetPayload::deleted_at, std::nullopt));
    return f;
  }
};

// The wiping buffer covers its own bytes only. Parsing or writing the record as text makes further
// copies of the secret; read_secret_text wipes those of a parse, and the caller of to_secret_text
// wipes the written text.
struct CredPayload {
  std::string id;
  std::string name;
  std::string kind;
  SecretBuffer secret;  // plain text while it travels; wiped on release

  static constexpr std::string_view record_name = "CredPayload";
  // Nothing here has a fallback, so a credential that lacks one of the four members is refused
  // rather than half filled.
  static const auto& fields() {
    static const auto f = records::fields(field("id", &CredPayload::id), field("name", &CredPayload::name),
                                          field("kind", &CredPayload::kind), field("secret", &CredPayload::secret));
    return f;
  }
};

// A short form of an asset: it keeps the update and deletion times but leaves out, among others,
// the port, options, tags and note. Of the credential it tells only whether there is one, never
// its id or secret.
struct DigestEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  bool has_cred = false;
  std::optional<std::string> group_id;

  static constexpr std::string_view record_name = "DigestEntry";
  // `updatedAt` has no fallback here, though AssetPayload lets it default to 0: an entry must
  // state it, and `hasCred` too, even when they are 0 or false.
  static const auto& fields() {
    static const auto f = records::fields(
        field("id", &DigestEntry::id), field("name", &DigestEntry::name), field("kind", &DigestEntry::kind),
        field("host", &DigestEntry::host), field("username", &DigestEntry::username),
        field("updatedAt", &DigestEntry::updated_at), field("deletedAt", &DigestEntry::deleted_at),
        field("hasCred", &DigestEntry::has_cred), field("groupId", &DigestEntry::group_id));
    return f;
  }
};

struct SyncDigest {
  std::string origin;
  std::uint32_t protocol = 0;
  std::string app_version;
  bool desktop = false;
  // May be empty but not missing: a digest of no assets has to say "assets":[], where SyncBundle
  // accepts the list being left out.
  std::vector<DigestEntry> assets;

  static constexpr std::string_view record_name = "SyncDigest";
  static const auto& fields() {
    static const auto f = records::fields(field("origin", &SyncDigest::origin), field("protocol", &SyncDigest::protocol),
                                          field("appVersion", &SyncDigest::app_version),
                                          field("desktop", &SyncDigest::desktop), field("assets", &SyncDigest::assets));
    return f;
  }
};

// The lists are tied together by ids: an asset's `group_id` and `cred_id` name entries of `groups`
// and `creds`. The record does not check that those entries are present, so code that imports a
// bundle must handle an id with no match.
struct SyncBundle {
  std::uint32_t protocol = 0;
  std::string origin;
  std::int64_t exported_at = 0;
  std::vector<GroupPayload> groups;
  std::vector<AssetPayload> assets;
  std::vector<CredPayload> creds;

  static constexpr std::string_view record_name = "SyncBundle";
  // The three lists may be left out, the header members may not:
  // {"protocol":1,"origin":"a","exportedAt":0} reads as a bundle with three empty lists.
  static const auto& fields() {
    static const auto f = records::fields(
        field("protocol", &SyncBundle::protocol), field("origin", &SyncBundle::origin),
        field("exportedAt", &SyncBundle::exported_at), defaulted("groups", &SyncBundle::groups),
        defaulted("assets", &SyncBundle::assets), defaulted("creds", &SyncBundle::creds));
    return f;
  }
};

// The counters start at 0, so a fresh report can be added to directly and one of an import that
// changed nothing is already complete.
struct ImportReport {
  std::int64_t groups_created = 0;
  std::int64_t groups_updated = 0;
  std::int64_t assets_created = 0;
  std::int64_t assets_updated = 0;
  std::int64_t creds_created = 0;
  std::int64_t creds_updated = 0;
  std::int64_t skipped_newer = 0;
  std::int64_t refused = 0;
  std::vector<std::string> warnings;

  static constexpr std::string_view record_name = "ImportReport";
  // No counter has a fallback, so a report read from a peer must carry all eight, zeros included,
  // and the warnings list as well.
  static const auto& fields() {
    static const auto f = records::fields(
        field("groupsCreated", &ImportReport::groups_created), field("groupsUpdated", &ImportReport::groups_updated),
        field("assetsCreated", &ImportReport::assets_created), field("assetsUpdated", &ImportReport::assets_updated),
        field("credsCreated", &ImportReport::creds_created), field("credsUpdated", &ImportReport::creds_updated),
        field("skippedNewer", &ImportReport::skipped_newer), field("refused", &ImportReport::refused),
        field("warnings", &ImportReport::warnings));
    return f;
  }
};

// The stored peer link (setting `sync.link`).
struct SyncLink {
  std::string url;
  std::string token_kind;
  std::string token;
  bool insecure = false;
  std::int64_t verified_at = 0;
  // An optional rather than an empty string, so having no error stays distinct from an error
  // without text.
  std::optional<std::string> last_error;

  static constexpr std::string_view record_name = "SyncLink";
  // These names are also the format of the stored setting: after a rename here, a link stored
  // earlier no longer matches.
  static const auto& fields() {
    static const auto f = records::fields(
        field("url", &SyncLink::url), field("tokenKind", &SyncLink::token_kind), field("token", &SyncLink::token),
        field("insecure", &SyncLink::insecure), field("verifiedAt", &SyncLink::verified_at),
        field("lastError", &SyncLink::last_error));
    return f;
  }
};

struct SyncExportArgs {
  // The type accepts an empty list; what that selects is left to the command.
  std::vector<std::string> asset_ids;
  // Leaving it out counts as false, so a call that does not mention credentials does not ask for
  // them.
  bool with_creds = false;

  static constexpr std::string_view record_name = "SyncExportArgs";
  static const auto& fields() {
    static const auto f = records::fields(field("assetIds", &SyncExportArgs::asset_ids),
                                          defaulted("withCreds", &SyncExportArgs::with_creds));
    return f;
  }
};

// Looser than the stored SyncLink: {"url":"x"} is enough, and the command then sees three empty
// optionals instead of empty strings and false, so it can tell what was not given.
struct SyncLinkArgs {
  std::string url;
  std::optional<std::string> token_kind;
  std::optional<std::string> token;
  // Testing the optional asks whether the flag was given, not whether it is true: a given false
  // still tests as true. Read the value itself.
  std::optional<bool> insecure;

  static constexpr std::string_view record_name = "SyncLinkArgs";
  static const auto& fields() {
    static const auto f = records::fields(
        field("url", &SyncLinkArgs::url), field("tokenKind", &SyncLinkArgs::token_kind, std::nullopt),
        field("token", &SyncLinkArgs::token, std::nullopt), field("insecure", &SyncLinkArgs::insecure, std::nullopt));
    return f;
  }
};

// Both flags fall back to false, so {"assetIds":["a"]} names one asset, without credentials and
// without force.
struct SyncTransferArgs {
  std::vector<std::string> asset_ids;
  bool with_creds = false;
  bool force = false;

  static constexpr std::string_view record_name = "SyncTransferArgs";
  static const auto& fields() {
    static const auto f = records::fields(field("assetIds", &SyncTransferArgs::asset_ids),
                                          defaulted("withCreds", &SyncTransferArgs::with_creds),
                                          defaulted("force", &SyncTransferArgs::force));
    return f;
  }
};

struct SyncImportArgs {
  // Read through SyncBundle::fields(), and its lists through the fields of their element records,
  // so one malformed asset inside refuses the whole call before the command has a bundle to work
  // on.
  SyncBundle bundle;
  bool force = false;

  static constexpr std::string_view record_name = "SyncImportArgs";
  // `force` may be left out and is then false; `bundle` has no fallback and must be given.
  static const auto& fields() {
    static const auto f =
        records::fields(field("bundle", &SyncImportArgs::bundle), defaulted("force", &SyncImportArgs::force));
    return f;
  }
};

}  // namespace pelorix::records

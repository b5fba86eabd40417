// The schema scripts and the code that applies them.
#include "store/migrations.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/error.hpp"
#include "store/ids.hpp"
#include "store/key_files.hpp"
#include "store/transaction.hpp"

namespace pelorix::store {
namespace {

// Version 1. The leading PRAGMAs run inside the migration's transaction and
// change nothing there (the connection is already prepared); they document
// the mode the file is meant to run in.
constexpr std::string_view kInit = R"sql(PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

-- Asset groups, a tree. Deleting a group deletes its descendants.
CREATE TABLE asset_group (
  id          TEXT PRIMARY KEY,
  parent_id   TEXT REFERENCES asset_group(id) ON DELETE CASCADE, -- NULL: top level
  name        TEXT NOT NULL,
  sort        INTEGER NOT NULL DEFAULT 0,                        -- display order
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL
);

-- Servers, databases, Docker hosts and local terminals.
CREATE TABLE asset (
  id            TEXT PRIMARY KEY,
  group_id      TEXT REFERENCES asset_group(id) ON DELETE SET NULL, -- NULL: ungrouped
  kind          TEXT NOT NULL,        -- ssh | winrm | local | docker | mysql | redis
  name          TEXT NOT NULL,
  host          TEXT,                 -- NULL for a local terminal
  port          INTEGER,
  username      TEXT,
  auth_kind     TEXT,                 -- password | key | agent | ntlm | none
  key_path      TEXT,                 -- path of a private-key file; its content is not stored here
  cred_id       TEXT REFERENCES credential(id) ON DELETE SET NULL, -- bound credential
  options_json  TEXT NOT NULL DEFAULT '{}', -- per-kind options (encoding, keepalive, proxy, ...)
  tags          TEXT NOT NULL DEFAULT '',   -- comma-separated
  note          TEXT NOT NULL DEFAULT '',
  sort          INTEGER NOT NULL DEFAULT 0, -- display order
  created_at    INTEGER NOT NULL,
  updated_at    INTEGER NOT NULL,
  deleted_at    INTEGER               -- tombstone: the row stays so sync can carry the delete
);
CREATE INDEX idx_asset_group ON asset(group_id);
CREATE INDEX idx_asset_kind ON asset(kind);

-- Encrypted secrets.
CREATE TABLE credential (
  id          TEXT PRIMARY KEY,
  name        TEXT NOT NULL,
  kind        TEXT NOT NULL,   -- password | private_key | passphrase | api_key
  cipher      TEXT NOT NULL,   -- encryption scheme, e.g. xchacha20poly1305-v1
  nonce       BLOB NOT NULL,
  blob        BLOB NOT NULL,   -- ciphertext
  kek_hint    TEXT NOT NULL,   -- which key opens it: dpapi | master:<salt id>
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL
);

-- Key/value settings; keys are dotted (vault.mode).
CREATE TABLE setting (
  key         TEXT PRIMARY KEY,
  value       TEXT NOT NULL,
  updated_at  INTEGER NOT NULL     -- time of the last write
);

-- Every key action of the user and of the AI. Ids are never reused.
CREATE TABLE audit_log (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  ts            INTEGER NOT NULL,  -- time of the action
  session_id    TEXT,              -- plain text, no reference
  asset_id      TEXT,              -- plain text, no reference
  source        TEXT NOT NULL,     -- user | ai
  kind          TEXT NOT NULL,     -- the kind of action
  payload_json  TEXT NOT NULL,
  exit_code     INTEGER,
  duration_ms   INTEGER
);
CREATE INDEX idx_audit_ts ON audit_log(ts DESC);

-- AI conversations.
CREATE TABLE ai_conversation (
  id          TEXT PRIMARY KEY,
  title       TEXT NOT NULL DEFAULT '',
  scope_json  TEXT NOT NULL DEFAULT '{}', -- the asset, session and tab it is bound to
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL
);

-- Messages of a conversation; deleting the conversation deletes them.
CREATE TABLE ai_message (
  id               TEXT PRIMARY KEY,
  conversation_id  TEXT NOT NULL REFERENCES ai_conversation(id) ON DELETE CASCADE,
  role             TEXT NOT NULL,   -- system | user | assistant | tool
  content_json     TEXT NOT NULL,   -- the provider's message structure, as it came
  tokens_in        INTEGER,
  tokens_out       INTEGER,
  created_at       INTEGER NOT NULL
);
CREATE INDEX idx_ai_msg_conv ON ai_message(conversation_id, created_at);

-- Quick command snippets.
CREATE TABLE snippet (
  id          TEXT PRIMARY KEY,
  group_id    TEXT,                -- no reference to any table
  name        TEXT NOT NULL,
  body        TEXT NOT NULL,
  sort        INTEGER NOT NULL DEFAULT 0,
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL
);

-- Known SSH host-key fingerprints.
CREATE TABLE known_host (
  id           TEXT PRIMARY KEY,
  host         TEXT NOT NULL,
  port         INTEGER NOT NULL,
  key_type     TEXT NOT NULL,
  fingerprint  TEXT NOT NULL,
  added_at     INTEGER NOT NULL,
  UNIQUE(host, port, key_type)
);

-- Terminal recordings (optional, off by default).
CREATE TABLE terminal_recording (
  id          TEXT PRIMARY KEY,
  session_id  TEXT NOT NULL,
  tab_id      TEXT NOT NULL,
  path        TEXT NOT NULL,       -- the recording file on disk
  bytes       INTEGER NOT NULL DEFAULT 0,
  started_at  INTEGER NOT NULL,
  ended_at    INTEGER
);
)sql";

// Version 2: marks the built-in local asset so server and browser read one fact.
constexpr std::string_view kAssetBuiltin = R"sql(-- 1 marks the built-in local asset; existing rows get 0.
ALTER TABLE asset ADD COLUMN builtin INTEGER NOT NULL DEFAULT 0;
)sql";

// Version 3: where a server-host path stored in a row came from. A sync
// peer can store any path; an export opens a file only when this server's
// own user named it. Rows made before this version count as from a peer:
// nothing tells who chose their paths.
constexpr std::string_view kPathsChosenHere = R"sql(-- 1: key_path was chosen on this server (asset created, or its key path last set, through /rpc).
ALTER TABLE asset ADD COLUMN key_path_local INTEGER NOT NULL DEFAULT 0;
-- 1: the secret (and any file it refers to) was last saved through /rpc.
ALTER TABLE credential ADD COLUMN ref_local INTEGER NOT NULL DEFAULT 0;
)sql";

// Version 4: key paths that lead into the data directory are kept relative
// to it, so a data directory moved or restored elsewhere, or used from
// another working directory, still finds its key files. The rows are
// rewritten by the program (keep_key_paths_relative); relative paths that
// lead elsewhere become absolute (from now on a relative path is taken
// against the data directory), and absolute ones elsewhere stay.
constexpr std::string_view kKeyPathsRelative =
    R"sql(-- asset.key_path inside the data directory becomes relative to it (rewritten by the program).
)sql";

void keep_key_paths_relative(Connection& conn, const MigrationPlace& place) {
  std::vector<std::pair<std::string, std::string>> rewrites;
  {
    auto st = conn.prepare("SELECT id, key_path FROM asset WHERE key_path IS NOT NULL AND key_path <> ''");
    while (st.step()) {
      const std::string_view path = st.text_view(1);
      if (auto inside = store_key_path_inside(path, place.data_dir, place.working_dir)) {
        rewrites.emplace_back(st.text(0), std::move(*inside));
      } else if (!place.working_dir.empty() && !std::filesystem::path(path).is_absolute()) {
        // A relative path that leads elsewhere was taken against the working
        // directory; from now on a relative path is taken against the data
        // directory, so it is made absolute to keep pointing where it did.
        rewrites.emplace_back(st.text(0), (place.working_dir / path).string());
      }
    }
  }
  // updated_at stays: the asset itself is unchanged, and sync compares it.
  for (const auto& [id, path] : rewrites) conn.execute("UPDATE asset SET key_path = ? WHERE id = ?", path, id);
}

constexpr Migration kMigrations[] = {
    {1, "init", kInit},
    {2, "asset builtin", kAssetBuiltin},
    {3, "paths chosen here", kPathsChosenHere},
    {4, "key paths relative to the data directory", kKeyPathsRelative, &keep_key_paths_relative},
};

constexpr std::string_view kBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migration ("
    " version INTEGER PRIMARY KEY,"
    " description TEXT NOT NULL,"
    " checksum BLOB NOT NULL,"
    " success INTEGER NOT NULL,"
    " installed_on INTEGER NOT NULL)";

struct Recorded {
  std::vector<std::uint8_t> checksum;
  bool success;
};

std::map<std::int64_t, Recorded> read_recorded(Connection& conn) {
  std::map<std::int64_t, Recorded> out;
  auto st = conn.prepare("SELECT version, checksum, success FROM schema_migration ORDER BY version");
  while (st.step()) out[st.int64(0)] = {st.blob(1), st.int64(2) != 0};
  return out;
}

[[noreturn]] void fail(std::string text) { throw AppError(ErrorKind::Migrate, std::move(text)); }

}  // namespace

std::span<const Migration> store_migrations() { return kMigrations; }

std::int64_t store_schema_version() { return std::end(kMigrations)[-1].version; }

std::array<std::uint8_t, 32> migration_checksum(std::string_view script) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(script.data()), script.size());
  return out;
}

void apply_migrations(Connection& conn, std::span<const Migration> migrations, const MigrationPlace& place) {
  std::map<std::int64_t, Recorded> recorded;
  try {
    conn.exec_script(std::string(kBookkeeping));
    recorded = read_recorded(conn);
  } catch (const AppError& e) {
    fail("迁移记录表不可用: " + e.text());
  }

  for (const auto& [version, rec] : recorded) {
    if (!rec.success) fail(fmt::format("迁移 {} 未完成，数据库处于半迁移状态，需要人工处理", version));
    auto it = std::find_if(migrations.begin(), migrations.end(),
                           [v = version](const Migration& m) { return m.version == v; });
    if (it == migrations.end()) fail(fmt::format("数据库记录了本程序没有的迁移 {}", version));
    auto sum = migration_checksum(it->script);
    if (!std::equal(sum.begin(), sum.end(), rec.checksum.begin(), rec.checksum.end())) {
      fail(fmt::format("迁移 {} 的校验和与已应用的不一致", version));
    }
  }

  for (const Migration& m : migrations) {
    if (recorded.contains(m.version)) continue;
    try {
      Transaction tx(conn, TxMode::Immediate);
      // Another process may have applied it since the read above.
      auto check = conn.prepare("SELECT 1 FROM schema_migration WHERE version = ?");
      check.bind_all(m.version);
      bool done = check.step();
      check.reset();
      if (done) continue;
      conn.exec_script(std::string(m.script));
      if (m.step) m.step(conn, place);
      auto sum = migration_checksum(m.script);
      conn.execute(
          "INSERT INTO schema_migration(version, description, checksum, success, installed_on) VALUES(?,?,?,1,?)",
          m.version, m.description, Blob{sum}, store_now_ms());
      tx.commit();
    } catch (const AppError& e) {
      fail(fmt::format("迁移 {} ({}) 失败: {}", m.version, m.description, e.text()));
    }
  }
}

}  // namespace pelorix::store

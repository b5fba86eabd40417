// Rows of the `credential` table: one encrypted secret each, read by column
// name. These are the blocking forms; run them inside `pool.run`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"

namespace pelorix::vault {

inline constexpr std::string_view kCredentialCipher = "xchacha20poly1305-v1";

struct CredentialRow {
  std::string id;
  std::string name;
  std::string kind;
  std::string cipher;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> blob;
  std::string kek_hint;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // The secret was last saved through /rpc, so a key file it refers to was
  // chosen by this server's own user; one from a sync peer is never opened
  // for an export.
  bool ref_local = false;
};

struct CredentialUpsert {
  std::string name;
  std::string kind;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> blob;
  std::string kek_hint;
  std::optional<std::string> id;  // absent: a new id
  bool ref_local = false;
};

// One asset bound to a credential.
struct CredentialBrief {
  std::string id;
  std::string name;
  std::string kind;
};

// Inserts, or replaces every column but `created_at` of the row with that id,
// in one statement (a check-then-write pair would let two concurrent saves of
// a new id collide). Returns the id used.
std::string store_upsert_credential(store::Connection& conn, const CredentialUpsert& in);

// Rewrites an existing row in place; NotFound "凭据 {}" when it is gone (a
// row deleted meanwhile stays deleted).
void store_update_credential(store::Connection& conn, const std::string& id, const CredentialUpsert& in);

std::vector<CredentialRow> store_list_credentials(store::Connection& conn);
// NotFound "凭据 {}" when no row has that id.
CredentialRow store_get_credential(store::Connection& conn, const std::string& id);
std::int64_t store_count_credentials(store::Connection& conn);
void store_delete_credential(store::Connection& conn, const std::string& id);

// Assets (not soft-deleted) that use the credential, by sort then name.
std::vector<CredentialBrief> store_credential_users(store::Connection& conn, const std::string& id);

}  // namespace pelorix::vault

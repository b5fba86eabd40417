/*
 * Connects the stored credential rows with the vault's data key. On a save, the secret text is
 * built, sealed under the current DEK and written together with its nonce and key hint; on a read,
 * the row is loaded first, then decrypted, made valid UTF-8 and, for private keys, parsed into a
 * record. Database work goes through the store's run calls, while encryption and decryption happen
 * outside them. Updating or listing can proceed without the key where no secret has to be opened
 * or sealed.
 */
#include "vault/credentials.hpp"

#include "base/error.hpp"
#include "vault/os_protected.hpp"
#include "vault/secret_cipher.hpp"
#include "base/white_space.hpp"

namespace pelorix::vault {
namespace {

// The span borrows the memory of s, so it must not outlive that text.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Length of the well-formed UTF-8 sequence at p[0..n), or 0 with `bad` set
// to the length of the maximal ill-formed prefix (one U+FFFD each).
std::size_t utf8_sequence(const std::uint8_t* p, std::size_t n, std::size_t& bad) {
  // Reads p[0] at once, so n must be at least 1; both callers loop only while bytes remain.
  const std::uint8_t b = p[0];
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  // The lead byte fixes the length, and lo and hi narrow the second byte where needed: E0 and F0
  // exclude overlong forms, ED excludes surrogates, F4 excludes values above U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b == 0xE0) len = 3, lo = 0xA0;
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
  else if (b == 0xED) len = 3, hi = 0x9F;
  else if (b == 0xF0) len = 4, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) len = 4;
  else if (b == 0xF4) len = 4, hi = 0x8F;
  else {
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence, so it is
    // replaced alone.
    bad = 1;
    return 0;
  }
  for (std::size_t j = 1; j < len; ++j) {
    const std::uint8_t lower = j == 1 ? lo : 0x80, upper = j == 1 ? hi : 0xBF;
    // The byte that breaks the sequence is not consumed: for E2 82 41, j stops at 2, bad becomes
    // 2, and scanning resumes at 41, giving one U+FFFD and then "A".
    if (j >= n || p[j] < lower || p[j] > upper) {
      bad = j;
      return 0;
    }
  }
  return len;
}

// The text with each ill-formed UTF-8 subpart replaced by U+FFFD, never
// leaving an unwiped copy behind.
SecretBuffer utf8_lossy_secret(SecretBuffer plain) {
  const std::uint8_t* p = plain.data();
  const std::size_t n = plain.size();
  std::size_t i = 0, bad = 0;
  // This first pass only looks for a fault, so valid text is returned in its own buffer without
  // passing through an ordinary string.
  while (i < n) {
    std::size_t len = utf8_sequence(p + i, n - i, bad);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return plain;
  std::string out;
  // The worst case is each byte being ill-formed on its own, growing from one byte to the three of
  // U+FFFD.
  out.reserve(n * 3);  // no reallocation, so no stray copy of the secret
  for (i = 0; i < n;) {
    std::size_t len = utf8_sequence(p + i, n - i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  SecretBuffer text(out);
  wipe_string(out);
  return text;
}

// An absent value becomes null, so the key stays present in the reply.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Depends on the mode at the moment of the call, so it must be read after any initialisation has
// finished.
std::string kek_hint(const Vault& vault) {
  return vault_get_status(vault).mode == VaultMode::Dpapi ? "dpapi" : "master:0";
}

CredentialUpsert upsert_of(std::string name, std::string kind, SealedSecret sealed, std::optional<std::string> id,
                           bool ref_local) {
  return {std::move(name), std::move(kind), std::move(sealed.nonce), std::move(sealed.blob),
          std::move(sealed.kek_hint), std::move(id), ref_local};
}

// Taking the row by value keeps it in the coroutine frame while the lambda, which captures by
// reference, runs in the store.
awaitable<std::string> upsert(const Vault& vault, CredentialUpsert in) {
  co_return co_await vault.store().run([&](store::Connection& c) { return store_upsert_credential(c, in); });
}

// Here id is only a reference, so the caller must keep the string alive until the await completes.
awaitable<CredentialRow> load_row(const Vault& vault, const std::string& id) {
  co_return co_await vault.store().run([&](store::Connection& c) { return store_get_credential(c, id); });
}

// The secret text credential_update seals, or none when the secret stays.
std::optional<std::string> updated_secret_text(const Vault& vault, const CredentialRow& row,
                                               const UpdateCredentialArgs& args) {
  const bool private_key = row.kind == kPrivateKeyKind;
  // An empty secret counts as not given. Without a new passphrase for a private key, nothing is
  // resealed.
  if (!args.secret || args.secret->empty()) {
    if (!private_key || !args.passphrase) return std::nullopt;
    auto current = vault_load_secret(vault, row).value_or(PrivateKeyPayload{});
    return vault_encode_secret(private_key_secret_with_passphrase(std::move(current), *args.passphrase));
  }
  if (!private_key) return vault_build_secret_text(row.kind, *args.secret, args.source, args.passphrase);
  // A replaced private key inherits what the arguments leave out: the source stays "file" if the
  // old record had a file reference, and the old passphrase is kept. A passphrase that is given,
  // even an empty one, overrides the old one.
  auto current = vault_load_secret(vault, row);
  std::optional<std::string_view> source = args.source;
  if (!source && current && current->ref) source = "file";
  std::optional<std::string_view> passphrase = args.passphrase;
  // This is a view into current, which therefore has to live until the secret text is built.
  if (!args.passphrase && current && current->passphrase) passphrase = *current->passphrase;
  return vault_build_secret_text(row.kind, *args.secret, source, passphrase);
}

}  // namespace

SecretBuffer vault_decrypt_credential(const SecretBuffer& dek, const CredentialRow& row) {
  return utf8_lossy_secret(vault_decrypt_secret(dek, row.nonce, row.blob));
}

awaitable<SealedSecret> vault_seal_secret(Vault& vault, std::string_view text) {
  // Initialisation comes first because the next line needs a current DEK. The text view is read
  // only after this possible suspension, so its owner must keep it alive throughout.
  if (!vault_get_status(vault).initialized) co_await vault_init_os_protected(vault);
  SecretBuffer dek = vault_current_dek(vault);
  auto enc = vault_encrypt_secret(dek, bytes_of(text));
  co_return SealedSecret{std::move(enc.nonce), std::move(enc.blob), kek_hint(vault)};
}

std::optional<PrivateKeyPayload> vault_load_secret(const Vault& vault, const CredentialRow& row) {
  try {
    SecretBuffer text = vault_decrypt_credential(vault_current_dek(vault), row);
    // Failures to get the key, decrypt or parse all end as an empty result when they are
    // AppErrors, so callers cannot tell a locked vault from a damaged row; other exceptions pass
    // through.
    return vault_parse_secret(text.view());
  } catch (const AppError&) {
    return std::nullopt;
  }
}

json to_json(const CredentialBrief& b) { return json{{"id", b.id}, {"name", b.name}, {"kind", b.kind}}; }

// A false hasPassphrase with a null source on a private key means its details were not read, not
// that the key has no passphrase.
json to_json(const CredentialInfo& info) {
  json used = json::array();
  for (const auto& b : info.used_by) used.push_back(to_json(b));
  return json{{"id", info.id},
              {"name", info.name},
              {"kind", info.kind},
              {"createdAt", info.created_at},
              {"updatedAt", info.updated_at},
              {"usedBy", std::move(used)},
              {"source", opt_json(info.source)},
              {"refPath", opt_json(info.ref_path)},
              {"hasPassphrase", info.has_passphrase}};
}

json to_json(const CredentialReveal& r) {
  return json{{"kind", r.kind},
              {"value", r.value},
              {"source", opt_json(r.source)},
              {"refPath", opt_json(r.ref_path)},
              {"passphrase", opt_json(r.passphrase)}};
}

awaitable<std::string> credential_save(Vault& vault, std::string name, std::string kind, const SecretBuffer& secret,
                                       CallEntry entry) {
  auto sealed = co_await vault_seal_secret(vault, secret.view());
  // With no id given, the store picks a new one, so this path does not replace a chosen row.
  auto row = upsert_of(std::move(name), std::move(kind), std::move(sealed), std::nullopt, entry == CallEntry::Local);
  co_return co_await upsert(vault, std::move(row));
}

awaitable<std::string> vault_set_credential(Vault& vault, const SetCredentialArgs& args, CallEntry entry) {
  std::string text = vault_build_secret_text(args.kind, args.secret, args.source, args.passphrase);
  // Declared before the await so that the plain text is wiped even when sealing throws.
  WipeOnExit wipe{text};
  auto sealed = co_await vault_seal_secret(vault, text);
  auto row = upsert_of(args.name, args.kind, std::move(sealed), args.id, entry == CallEntry::Local);
  co_return co_await upsert(vault, std::move(row));
}

awaitable<void> credential_update(Vault& vault, const UpdateCredentialArgs& args, CallEntry entry) {
  // Loading first makes an unknown id fail before any sealing or vault initialisation starts.
  CredentialRow row = co_await load_row(vault, args.id);
  std::string name = row.name;
  if (args.name) {
    // A name of nothing but white space leaves the old name in place.
    auto trimmed = trim_white_space(*args.name);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  auto text = updated_secret_text(vault, row, args);
  // Starts from the stored ciphertext, so a plain rename writes the same nonce and blob back and
  // works while the vault is locked.
  SealedSecret sealed{row.nonce, row.blob, row.kek_hint};
  if (text) {
    WipeOnExit wipe{*text};
    sealed = co_await vault_seal_secret(vault, *text);
  }
  // A new secret names its file anew; a rename or a new passphrase keeps
  // the file reference, and with it where that came from.
  const bool ref_local = args.secret && !args.secret->empty() ? entry == CallEntry::Local : row.ref_local;
  auto in = upsert_of(std::move(name), row.kind, std::move(sealed), row.id, ref_local);
  // The row may have vanished since it was loaded; the plain UPDATE then fails with NotFound where
  // an upsert would bring it back.
  co_await vault.store().run_transaction([&](store::Connection& c) { store_update_credential(c, row.id, in); });
}

awaitable<std::vector<CredentialInfo>> vault_list_credentials(const Vault& vault) {
  struct Listed {
    CredentialRow row;
    std::vector<CredentialBrief> users;
  };
  // Rows and their users are gathered in one store call, with one users query per credential,
  // before any decryption begins.
  auto listed = co_await vault.store().run([](store::Connection& c) {
    std::vector<Listed> out;
    for (auto& row : store_list_credentials(c)) {
      auto users = store_credential_users(c, row.id);
      out.push_back({std::move(row), std::move(users)});
    }
    return out;
  });
  std::optional<SecretBuffer> dek;
  try {
    // Fetched once for the whole list; when this throws, dek stays empty and the decrypting branch
    // below is skipped for each row.
    dek = vault_current_dek(vault);
  } catch (const AppError&) {
    // Locked: the list still shows names and users, without key details.
  }
  std::vector<CredentialInfo> infos;
  infos.reserve(listed.size());
  for (auto& [row, users] : listed) {
    CredentialInfo info{row.id, row.name, row.kind, row.created_at, row.updated_at, std::move(users), {}, {}, false};
    if (dek && row.kind == kPrivateKeyKind) {
      try {
        // The info fields are filled only after both decrypting and parsing succeed, so a failing
        // row keeps its empty defaults and the loop goes on.
        SecretBuffer text = vault_decrypt_credential(*dek, row);
        auto payload = vault_parse_secret(text.view());
        info.source = payload.ref ? "file" : "inline";
        info.ref_path = std::move(payload.ref);
        info.has_passphrase = payload.passphrase.has_value();
      } catch (const AppError&) {
        // An undecryptable row is listed without key details.
      }
    }
    infos.push_back(std::move(info));
  }
  co_return infos;
}

awaitable<CredentialReveal> vault_reveal_credential(const Vault& vault, std::string id) {
  CredentialRow row = co_await load_row(vault, id);
  SecretBuffer text = vault_decrypt_credential(vault_current_dek(vault), row);
  CredentialReveal out{row.kind, {}, {}, {}, {}};
  if (row.kind == kPrivateKeyKind) {
    auto payload = vault_parse_secret(text.view());
    // A record without an embedded key yields an empty value; source and refPath then show that it
    // points to a file.
    out.value = payload.key.value_or("");
    out.source = payload.ref ? "file" : "inline";
    out.ref_path = std::move(payload.ref);
    out.passphrase = std::move(payload.passphrase);
  } else {
    out.value = std::string(text.view());
  }
  co_return out;
}

awaitable<void> vault_delete_credential(const Vault& vault, std::string id) {
  // The id parameter is held by value, so the reference captured here stays valid until the await
  // ends.
  co_await vault.store().run([&](store::Connection& c) { store_delete_credential(c, id); });
}

}  // namespace pelorix::vault

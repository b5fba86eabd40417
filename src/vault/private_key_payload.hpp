// The secret text of a private-key credential: a compact JSON record holding
// the key text (inline form) or a key file path (file form), plus an optional
// passphrase. Texts that are not a usable record are read in the plain form,
// the whole text being the key, so keys saved as bare text still work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorix::vault {

inline constexpr std::string_view kPrivateKeyKind = "private_key";

struct PrivateKeyPayload {
  std::optional<std::string> key;
  std::optional<std::string> ref;
  std::optional<std::string> passphrase;  // never empty when present

  bool operator==(const PrivateKeyPayload&) const = default;
};

// Trimmed by Unicode White_Space; blank or absent gives absent.
std::optional<std::string> private_key_normalize_passphrase(std::optional<std::string_view> passphrase);

PrivateKeyPayload private_key_secret_from_string(std::string key, std::optional<std::string_view> passphrase);
PrivateKeyPayload private_key_secret_from_path(std::string path, std::optional<std::string_view> passphrase);
// Same record with the passphrase replaced; blank or absent removes it.
PrivateKeyPayload private_key_secret_with_passphrase(PrivateKeyPayload payload,
                                                     std::optional<std::string_view> passphrase);

// Compact JSON, members in the order key, ref, passphrase, absent ones left
// out ("{}" for none).
std::string vault_encode_secret(const PrivateKeyPayload& payload);

// Never fails: a text that is not one JSON object with a string `key` or
// `ref` (known keys at most once, null = absent, other keys skipped, nothing
// but white space after it) gives the plain form {key = text}.
PrivateKeyPayload vault_parse_secret(std::string_view text);

// The text to encrypt for a credential. Kinds other than "private_key" keep
// `secret` unchanged; a private key is trimmed and recorded as a file record
// when `source` is exactly "file", else as an inline record.
std::string vault_build_secret_text(std::string_view kind, std::string_view secret, std::optional<std::string_view> source,
                              std::optional<std::string_view> passphrase);

}  // namespace pelorix::vault

// Argument records of the asset and credential commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace pelorix::records {

// Only `kind` and `name` are plain strings. The rest are optionals, so the command can tell a
// value left out from one given as an empty string.
struct AssetCreateArgs {
  std::optional<std::string> group_id;
  std::string kind;
  std::string name;
  std::optional<std::string> host;
  std::optional<std::int32_t> port;  // any i32; the command checks the range
  std::optional<std::string> username;
  std::optional<std::string> auth_kind;
  std::optional<std::string> key_path;
  std::optional<std::string> cred_id;
  // Held as a parsed value, whereas AssetPayload carries its options as JSON text; moving between
  // the two takes a dump or a parse.
  std::optional<json> options;
  std::optional<std::string> tags;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "AssetCreateArgs";
  // A new member is neither read nor written until it is listed here as well. A record given as an
  // array is read by position in this order, so inserting in the middle shifts the members after
  // it.
  static const auto& fields() {
    static const auto f = records::fields(
        field("groupId", &AssetCreateArgs::group_id), field("kind", &AssetCreateArgs::kind),
        field("name", &AssetCreateArgs::name), field("host", &AssetCreateArgs::host),
        field("port", &AssetCreateArgs::port), field("username", &AssetCreateArgs::username),
        field("authKind", &AssetCreateArgs::auth_kind), field("keyPath", &AssetCreateArgs::key_path),
        field("credId", &AssetCreateArgs::cred_id), field("options", &AssetCreateArgs::options),
        field("tags", &AssetCreateArgs::tags), field("note", &AssetCreateArgs::note));
    return f;
  }
};

// Three-state fields: absent keeps the stored value, null clears it, a value
// replaces it. `name`, `options`, `tags` and `note` can only be replaced.
struct AssetUpdateArgs {
  // Not optional: without it nothing says which asset the three-state members apply to.
  std::string id;
  Tristate<std::string> group_id;
  std::optional<std::string> name;
  Tristate<std::string> host;
  // With {"id":"a","port":null} the port is cleared, with {"id":"a"} it stays as stored, and with
  // "port":22 added it becomes 22.
  Tristate<std::int32_t> port;
  Tristate<std::string> username;
  Tristate<std::string> auth_kind;
  Tristate<std::string> key_path;
  Tristate<std::string> cred_id;
  // An optional has a single empty state, so it cannot tell "keep" from "clear" as Tristate does.
  // For the text members an empty string is still a value.
  std::optional<json> options;
  std::optional<std::string> tags;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "AssetUpdateArgs";
  static const auto& fields() {
    static const auto f = records::fields(
        field("id", &AssetUpdateArgs::id), field("groupId", &AssetUpdateArgs::group_id),
        field("name", &AssetUpdateArgs::name), field("host", &AssetUpdateArgs::host),
        field("port", &AssetUpdateArgs::port), field("username", &AssetUpdateArgs::username),
        field("authKind", &AssetUpdateArgs::auth_kind), field("keyPath", &AssetUpdateArgs::key_path),
        field("credId", &AssetUpdateArgs::cred_id), field("options", &AssetUpdateArgs::options),
        field("tags", &AssetUpdateArgs::tags), field("note", &AssetUpdateArgs::note));
    return f;
  }
};

struct AuditArgs {
  std::optional<std::string> session_id;
  std::optional<std::string> source;
  std::optional<std::string> kind;
  std::optional<std::int64_t> limit;   // bounds are the command's
  // Signed like `limit`, so a negative number can get this far: -5 arrives as -5.
  std::optional<std::int64_t> offset;

  static constexpr std::string_view record_name = "AuditArgs";
  static const auto& fields() {
    static const auto f = records::fields(field("sessionId", &AuditArgs::session_id), field("source", &AuditArgs::source),
                                          field("kind", &AuditArgs::kind), field("limit", &AuditArgs::limit),
                                          field("offset", &AuditArgs::offset));
    return f;
  }
};

// `secret` and `passphrase` arrive in clear; encrypting them is the command's.
struct SetCredentialArgs {
  // Optional here, but a plain string in UpdateCredentialArgs, which has to name an existing
  // credential.
  std::optional<std::string> id;
  std::string name;
  std::string kind;
  std::string secret;
  std::optional<std::string> source;  // "file": `secret` is a key file's path
  std::optional<std::string> passphrase;

  static constexpr std::string_view record_name = "SetCredentialArgs";
  // `source` and `passphrase` name std::nullopt as their fallback, so a call without them yields
  // empty optionals, and `secret` is then not marked as a path.
  static const auto& fields() {
    static const auto f = records::fields(
        field("id", &SetCredentialArgs::id), field("name", &SetCredentialArgs::name),
        field("kind", &SetCredentialArgs::kind), field("secret", &SetCredentialArgs::secret),
        field("source", &SetCredentialArgs::source, std::nullopt),
        field("passphrase", &SetCredentialArgs::passphrase, std::nullopt));
    return f;
  }
};

// Everything but `id` is optional, so a credential can be renamed without its secret being sent
// again.
struct UpdateCredentialArgs {
  std::string id;
  std::optional<std::string> name;
  // An empty optional means no new secret was given; an empty string is a given text of length 0.
  // Test the optional, not the text.
  std::optional<std::string> secret;
  std::optional<std::string> source;
  std::optional<std::string> passphrase;

  static constexpr std::string_view record_name = "UpdateCredentialArgs";
  static const auto& fields() {
    static const auto f = records::fields(
        field("id", &UpdateCredentialArgs::id), field("name", &UpdateCredentialArgs::name),
        field("secret", &UpdateCredentialArgs::secret), field("source", &UpdateCredentialArgs::source, std::nullopt),
        field("passphrase", &UpdateCredentialArgs::passphrase, std::nullopt));
    return f;
  }
};

}  // namespace pelorix::records

// NTLMv2 for the WS-Management client: the three handshake messages and the
// message security that follows (signing and sealing with the exported
// session key, extended session security, 128-bit keys, key exchange).
//
// A handshake is NEGOTIATE (ours) → CHALLENGE (the host's) → AUTHENTICATE
// (ours). Afterwards both sides hold the same exported session key; every
// body we send is sealed with the client-to-server keys and every reply is
// checked and unsealed with the server-to-client ones. The two RC4 streams
// and the sequence numbers run on for the whole authenticated connection,
// so one NtlmSecurity belongs to exactly one connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_buffer.hpp"
#include "transport/winrm/legacy_crypto.hpp"

namespace pelorix::winrm {

// Account and machine names are UTF-8 here; the messages carry them as
// UTF-16LE. `domain` may be empty (a local account). Only the password's
// hash is kept, and only in a buffer that wipes itself.
struct NtlmIdentity {
  std::string user;
  std::string domain;
  std::string workstation;
  SecretBuffer nt_hash;
};

// A given domain is used as it is; without one, "DOMAIN\user" gives both
// parts, and any other text is the user alone (a "user@domain" name is
// passed whole, which hosts accept as it is).
NtlmIdentity ntlm_identity(std::string_view account, std::string_view domain, const SecretBuffer& password);

struct NtlmChallenge {
  std::uint32_t flags = 0;
  std::string server_challenge;  // 8 bytes
  std::string target_info;       // AV pairs as sent, MsvAvEOL included
  std::optional<std::string> timestamp;  // MsvAvTimestamp, 8 bytes, when the host sent one
  std::string raw;               // the whole message (the MIC covers it)
};

// The values a real handshake draws at random; tests pass the published ones.
struct NtlmNonces {
  std::string client_challenge;      // 8 bytes
  std::string time;                  // 8 bytes, little-endian FILETIME
  std::string exported_session_key;  // 16 bytes
};
NtlmNonces ntlm_random_nonces();

std::string ntlm_negotiate_message();

// Throws std::invalid_argument with a short description when `msg` is not a
// CHALLENGE message we can answer (too short, wrong signature or type, a
// field outside the message, no NTLMv2 target information).
NtlmChallenge ntlm_parse_challenge(std::string_view msg);

struct NtlmAuthenticate {
  std::string message;
  std::string exported_session_key;
  // Parts tests compare with published values.
  std::string nt_proof;
  std::string session_base_key;
};

// Builds the AUTHENTICATE message. When the host sent a timestamp, its time
// replaces nonces.time, the LM response is zeros and the message carries a
// MIC over all three messages, as current hosts require.
NtlmAuthenticate ntlm_authenticate_message(const NtlmIdentity& id, std::string_view negotiate,
                                           const NtlmChallenge& challenge, const NtlmNonces& nonces);

// Key derivation and the per-message operations. `client` picks which
// direction is outgoing; the fake host in the tests uses the server side.
class NtlmSecurity {
 public:
  NtlmSecurity(std::string_view exported_session_key, bool client);

  struct Sealed {
    std::string signature;  // 16 bytes
    std::string data;
  };
  Sealed seal(std::string_view plain);
  // The plain text, or nullopt when the signature does not match.
  std::optional<std::string> unseal(std::string_view signature, std::string_view sealed);

 private:
  std::string out_sign_, in_sign_;
  Rc4 out_seal_, in_seal_;
  std::uint32_t out_seq_ = 0, in_seq_ = 0;
};

std::string utf16le(std::string_view utf8);

}  // namespace pelorix::winrm

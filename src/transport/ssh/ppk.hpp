// PuTTY private-key files, format versions 2 and 3: verified (MAC),
// decrypted (AES-256-CBC; key from SHA-1 in v2, from Argon2 in v3) and
// rewritten as an unencrypted OpenSSH private key that the SSH library
// imports. Ed25519, ECDSA and RSA keys are understood.
#pragma once

#include <optional>
#include <string_view>

#include "base/secret_buffer.hpp"

namespace pelorix::ssh {

// True when `text` starts like a PuTTY key file of any version.
bool looks_like_ppk(std::string_view text);

// The key in OpenSSH private-key text form. Throws KeyError for a malformed
// file, an unsupported version or key type, and a wrong or missing
// passphrase (which shows as a MAC mismatch).
SecretBuffer ppk_to_openssh(std::string_view text, const std::optional<SecretBuffer>& passphrase);

}  // namespace pelorix::ssh

// Private keys for public-key authentication: decoding every accepted form
// (OpenSSH, PKCS#8, PKCS#1 and SEC1 PEM, PuTTY) into a key the SSH library
// can sign with. Key bytes only ever sit in wiped buffers.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/secret_buffer.hpp"

namespace pelorix::ssh {

// Why a key could not be read or decoded; the caller puts its own prefix
// ("私钥加载失败: " or "私钥解析失败: ") in front.
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct KeyDeleter {
  void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Decodes a private key from its text. `passphrase` is used only when the
// key is encrypted; an encrypted key without the right one fails. Throws
// KeyError.
KeyPtr decode_private_key(const SecretBuffer& text, const std::optional<SecretBuffer>& passphrase);

// Reads the file at `path` (used exactly as given) and decodes it as above.
// Throws KeyError for a missing or unreadable file too.
KeyPtr load_private_key_file(const std::string& path, const std::optional<SecretBuffer>& passphrase);

// `b` plus a terminating NUL, for library calls that take C strings.
SecretBuffer with_nul(std::string_view b);

}  // namespace pelorix::ssh

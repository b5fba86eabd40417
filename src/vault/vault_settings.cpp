/*
 * Shared checks for code that reads or creates the stored DEK envelope, both reporting failure as
 * a Crypto AppError.
 */
#include "vault/vault_settings.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/base64.hpp"
#include "vault/credential_store.hpp"

namespace pelorix::vault {

std::vector<std::uint8_t> decode_envelope(const std::string& text) {
  try {
    return base64_decode(text);
  } catch (const Base64Error& e) {
    // Converted because the start-up code catches AppError, not Base64Error.
    throw AppError(ErrorKind::Crypto, "信封解码失败: " + e.text);
  }
}

void refuse_new_key_over_ciphertexts(store::Connection& conn) {
  if (auto n = store_count_credentials(conn); n > 0) {
    throw AppError(ErrorKind::Crypto,
                   fmt::format("凭据库的密钥信封已丢失，但库内仍有 {} 条密文；重建密钥会让它们永远无法解密，已拒绝。", n));
  }
}

}  // namespace pelorix::vault

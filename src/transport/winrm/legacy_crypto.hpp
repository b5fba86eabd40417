// The old primitives NTLM is built from: MD4, RC4, MD5 and HMAC-MD5. MD4 and
// RC4 live only in OpenSSL's legacy provider, which a host may not have, so
// they are small code of our own; MD5 and HMAC-MD5 come from OpenSSL's
// default provider. None of this is used for anything but NTLM.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::winrm {

std::string md4(std::string_view data);
std::string md5(std::string_view data);
std::string hmac_md5(std::string_view key, std::string_view data);

// An RC4 key stream. NTLM sealing keeps one stream per direction for the
// whole connection, so the state carries over from call to call.
class Rc4 {
 public:
  explicit Rc4(std::string_view key);
  // Applies the next data.size() bytes of the stream in place.
  void apply(std::string& data);
  std::string apply_copy(std::string_view data);

 private:
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

}  // namespace pelorix::winrm

// MD4 as RFC 1320 gives it, RC4 as published; MD5 and HMAC-MD5 via OpenSSL.
#include "transport/winrm/legacy_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace pelorix::winrm {
namespace {

// Digests and a stream cipher over byte strings. md4 pads its input and feeds it to md4_block 64
// bytes at a time, with the four-word state carried from block to block; md5 and hmac_md5 hand the
// work to OpenSSL and throw if it fails. Digests come back as 16 raw bytes, not hex. Rc4 mixes its
// key into a permutation once, then each call goes on from where the last one stopped.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md4_block(std::uint32_t h[4], const unsigned char* p) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = std::uint32_t(p[i * 4]) | std::uint32_t(p[i * 4 + 1]) << 8 | std::uint32_t(p[i * 4 + 2]) << 16 |
           std::uint32_t(p[i * 4 + 3]) << 24;
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto hh = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
  static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
  static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  // Each step replaces one word and shifts the roles of the other three, so after 16 steps all
  // four are back in place. Rounds two and three read the same block words in the orders o2 and
  // o3.
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + g(b, c, d) + x[o2[i]] + 0x5A827999u, r2[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + hh(b, c, d) + x[o3[i]] + 0x6ED9EBA1u, r3[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d;
}

}  // namespace

std::string md4(std::string_view data) {
  std::uint32_t h[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  std::vector<unsigned char> msg(data.begin(), data.end());
  std::uint64_t bits = std::uint64_t(data.size()) * 8;
  // The 0x80 byte goes in even when the data already fills a block. 3 bytes pad to 56 and give one
  // block; 56 bytes become 57, pad to 120 and give two.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  // The length is in bits, lowest byte first, and was taken before padding.
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  for (std::size_t off = 0; off < msg.size(); off += 64) md4_block(h, msg.data() + off);
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 unavailable");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac_md5(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw std::runtime_error("HMAC-MD5 unavailable");
  return std::string(reinterpret_cast<char*>(out), len);
}

Rc4::Rc4(std::string_view key) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<std::uint8_t>(k);
  std::uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<std::uint8_t>(j + s_[k] + static_cast<std::uint8_t>(key[k % key.size()]));
    std::swap(s_[k], s_[j]);
  }
}

// XOR with the key stream, so the same call encrypts and decrypts, provided both sides have
// consumed equally many bytes. The uint8 casts wrap the indexes at 256.
void Rc4::apply(std::string& data) {
  for (auto& c : data) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    c = static_cast<char>(static_cast<std::uint8_t>(c) ^ s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])]);
  }
}

std::string Rc4::apply_copy(std::string_view data) {
  std::string out(data);
  apply(out);
  return out;
}

}  // namespace pelorix::winrm

// PuTTY key files. The layout: a header line naming version and algorithm,
// "Name: value" lines, and two Base64 blocks (public and private blob) whose
// line counts precede them. The MAC covers algorithm, encryption, comment
// and both blobs (the private one decrypted), so checking it also tells a
// wrong passphrase apart from a good one.
#include "transport/ssh/ppk.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "transport/ssh/private_key.hpp"
#include "transport/ssh/wire.hpp"

namespace pelorix::ssh {
namespace {

constexpr std::string_view kHeaderPrefix = "PuTTY-User-Key-File-";

struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::map<std::string, std::string, std::less<>> fields;
  std::string public_b64;
  std::string private_b64;
};

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(trim_cr(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

PpkFile parse(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty() || !lines[0].starts_with(kHeaderPrefix)) throw KeyError("不是 PuTTY 私钥文件");
  PpkFile f;
  auto head = lines[0].substr(kHeaderPrefix.size());
  auto colon = head.find(": ");
  if (colon == std::string_view::npos) throw KeyError("PuTTY 私钥文件头无效");
  auto ver = head.substr(0, colon);
  if (ver == "2") f.version = 2;
  else if (ver == "3") f.version = 3;
  else throw KeyError(fmt::format("不支持的 PuTTY 私钥版本: {}", ver));
  f.algorithm = std::string(head.substr(colon + 2));

  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty()) continue;
    auto sep = line.find(": ");
    if (sep == std::string_view::npos) throw KeyError("PuTTY 私钥文件行无效");
    auto name = line.substr(0, sep);
    auto value = line.substr(sep + 2);
    if (name == "Public-Lines" || name == "Private-Lines") {
      std::size_t count = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || count > 10000) throw KeyError("PuTTY 私钥行数无效");
        count = count * 10 + static_cast<std::size_t>(c - '0');
      }
      if (count > lines.size() - i - 1) throw KeyError("PuTTY 私钥文件不完整");
      auto& out = name == "Public-Lines" ? f.public_b64 : f.private_b64;
      for (std::size_t k = 0; k < count; ++k) out.append(lines[++i]);
    } else {
      f.fields.emplace(std::string(name), std::string(value));
    }
  }
  return f;
}

const std::string& field(const PpkFile& f, std::string_view name) {
  auto it = f.fields.find(name);
  if (it == f.fields.end()) throw KeyError(fmt::format("PuTTY 私钥缺少字段 {}", name));
  return it->second;
}

SecretBuffer decode_blob(std::string_view b64) {
  SecretBuffer tmp(base64_decoded_max(b64.size()));
  try {
    std::size_t len = base64_decode_into(b64, std::span(tmp.data(), tmp.size()), kBase64Standard, " \t");
    return SecretBuffer(tmp.data(), len);
  } catch (const Base64Error&) {
    throw KeyError("PuTTY 私钥 Base64 无效");
  }
}

std::vector<std::uint8_t> hex_decode(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2 + 1);
  std::size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0)
    throw KeyError("PuTTY 私钥十六进制字段无效");
  out.resize(len);
  return out;
}

std::uint32_t parse_u32(const std::string& s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    throw KeyError("PuTTY 私钥参数无效");
  return static_cast<std::uint32_t>(std::stoul(s));
}

struct Keys {
  SecretBuffer cipher_key{32};
  SecretBuffer iv{16};
  SecretBuffer mac_key;
};

void sha1_of(Bytes prefix, Bytes pass, std::uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) && EVP_DigestUpdate(ctx, prefix.data(), prefix.size()) &&
            EVP_DigestUpdate(ctx, pass.data(), pass.size()) && EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) throw KeyError("SHA-1 计算失败");
}

// v2: cipher key = SHA1(0000 || pass) || SHA1(0001 || pass) cut to 32
// bytes, IV zero; MAC key = SHA1("putty-private-key-file-mac-key" || pass).
Keys derive_v2(Bytes pass) {
  Keys k;
  std::array<std::uint8_t, 40> material{};
  const std::uint8_t c0[4] = {0, 0, 0, 0}, c1[4] = {0, 0, 0, 1};
  sha1_of(c0, pass, material.data());
  sha1_of(c1, pass, material.data() + 20);
  std::copy_n(material.begin(), 32, k.cipher_key.data());
  sodium_memzero(material.data(), material.size());
  k.mac_key = SecretBuffer(20);
  sha1_of(as_bytes("putty-private-key-file-mac-key"), pass, k.mac_key.data());
  return k;
}

// v3: Argon2 of the passphrase gives 80 bytes: cipher key, IV, MAC key.
Keys derive_v3(const PpkFile& f, Bytes pass) {
  const auto& kdf = field(f, "Key-Derivation");
  argon2_type type;
  if (kdf == "Argon2id") type = Argon2_id;
  else if (kdf == "Argon2i") type = Argon2_i;
  else if (kdf == "Argon2d") type = Argon2_d;
  else throw KeyError(fmt::format("不支持的 PuTTY 密钥派生: {}", kdf));
  auto memory = parse_u32(field(f, "Argon2-Memory"));
  auto passes = parse_u32(field(f, "Argon2-Passes"));
  auto lanes = parse_u32(field(f, "Argon2-Parallelism"));
  // Bounds keep a hostile file from asking for gigabytes or hours.
  if (memory > (1u << 21) || passes > 1000 || lanes == 0 || lanes > 64) throw KeyError("PuTTY 密钥派生参数超出范围");
  auto salt = hex_decode(field(f, "Argon2-Salt"));
  SecretBuffer out(80);
  int rc = argon2_hash(passes, memory, lanes, pass.data(), pass.size(), salt.data(), salt.size(), out.data(), out.size(),
                       nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) throw KeyError(fmt::format("Argon2 计算失败: {}", argon2_error_message(rc)));
  Keys k;
  std::copy_n(out.data(), 32, k.cipher_key.data());
  std::copy_n(out.data() + 32, 16, k.iv.data());
  k.mac_key = SecretBuffer(out.data() + 48, 32);
  return k;
}

SecretBuffer aes256_cbc_decrypt(const Keys& k, const SecretBuffer& data) {
  if (data.size() % 16 != 0) throw KeyError("PuTTY 私钥密文长度无效");
  SecretBuffer out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.cipher_key.data(), k.iv.data()) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) &&
            EVP_DecryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw KeyError("PuTTY 私钥解密失败");
  return out;
}

void check_mac(const PpkFile& f, const Keys& k, Bytes public_blob, const SecretBuffer& private_blob) {
  WireWriter data(public_blob.size() + private_blob.size() + 256);
  data.string(f.algorithm).string(field(f, "Encryption")).string(field(f, "Comment")).string(public_blob);
  data.string(Bytes(private_blob.data(), private_blob.size()));
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  static const std::uint8_t no_key = 0;
  const std::uint8_t* key = k.mac_key.empty() ? &no_key : k.mac_key.data();
  if (!HMAC(f.version == 2 ? EVP_sha1() : EVP_sha256(), key, static_cast<int>(k.mac_key.size()), data.bytes().data(),
            data.size(), mac, &mac_len))
    throw KeyError("PuTTY 私钥 MAC 计算失败");
  auto want = hex_decode(field(f, "Private-MAC"));
  if (want.size() != mac_len || sodium_memcmp(want.data(), mac, mac_len) != 0)
    throw KeyError("口令错误或私钥文件已损坏（MAC 不符）");
}

// The private fields in the order the OpenSSH format lists them.
void write_openssh_fields(WireWriter& w, std::string_view algorithm, Bytes public_blob, const SecretBuffer& private_blob) {
  WireReader pub(public_blob);
  WireReader priv(Bytes(private_blob.data(), private_blob.size()));
  auto type = pub.text();
  if (type != algorithm) throw KeyError("PuTTY 私钥算法与公钥不符");
  w.string(type);
  if (type == "ssh-ed25519") {
    auto pk = pub.string();
    auto seed = priv.string();
    if (pk.size() != 32 || seed.size() != 32) throw KeyError("Ed25519 私钥长度无效");
    w.string(pk).u32(64).raw(seed).raw(pk);  // OpenSSH keeps seed || public key
  } else if (type.starts_with("ecdsa-sha2-")) {
    auto curve = pub.string();
    auto q = pub.string();
    w.string(curve).string(q).string(priv.string());
  } else if (type == "ssh-rsa") {
    auto e = pub.string();
    auto n = pub.string();
    auto d = priv.string();
    auto p = priv.string();
    auto q = priv.string();
    auto iqmp = priv.string();
    w.string(n).string(e).string(d).string(iqmp).string(p).string(q);
  } else {
    throw KeyError(fmt::format("不支持的 PuTTY 密钥类型: {}", type));
  }
}

}  // namespace

bool looks_like_ppk(std::string_view text) {
  auto start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with(kHeaderPrefix);
}

SecretBuffer ppk_to_openssh(std::string_view text, const std::optional<SecretBuffer>& passphrase) {
  auto start = text.find_first_not_of(" \t\r\n");
  auto f = parse(start == std::string_view::npos ? std::string_view{} : text.substr(start));
  const auto& encryption = field(f, "Encryption");
  const bool encrypted = encryption == "aes256-cbc";
  if (!encrypted && encryption != "none") throw KeyError(fmt::format("不支持的 PuTTY 加密方式: {}", encryption));
  if (encrypted && (!passphrase || passphrase->empty())) throw KeyError("私钥已加密，但未提供口令");

  auto public_blob = decode_blob(f.public_b64);
  auto stored = decode_blob(f.private_b64);
  Bytes pass = encrypted ? Bytes(passphrase->data(), passphrase->size()) : Bytes{};
  Keys keys = f.version == 2 ? derive_v2(pass) : (encrypted ? derive_v3(f, pass) : Keys{});
  SecretBuffer private_blob = encrypted ? aes256_cbc_decrypt(keys, stored) : std::move(stored);
  Bytes pub(public_blob.data(), public_blob.size());
  check_mac(f, keys, pub, private_blob);

  try {
    // Private section: two equal check words, the key, the comment, then
    // padding 1, 2, 3, ... to the cipher block size (8 for "none").
    WireWriter section(private_blob.size() + pub.size() + 256);
    std::uint32_t check = randombytes_random();
    section.u32(check).u32(check);
    write_openssh_fields(section, f.algorithm, pub, private_blob);
    section.string(field(f, "Comment"));
    for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.u8(pad);

    WireWriter blob(section.size() + pub.size() + 128);
    blob.raw(as_bytes(std::string_view("openssh-key-v1\0", 15)));
    blob.string("none").string("none").string("").u32(1).string(pub).string(section.bytes());

    SecretBuffer b64(base64_encoded_size(blob.size()));
    base64_encode_into(blob.bytes(), std::span(reinterpret_cast<char*>(b64.data()), b64.size()));
    std::string_view encoded(reinterpret_cast<const char*>(b64.data()), b64.size());
    WireWriter out(encoded.size() + encoded.size() / 70 + 128);
    out.raw(as_bytes("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    for (std::size_t at = 0; at < encoded.size(); at += 70) out.raw(as_bytes(encoded.substr(at, 70))).u8('\n');
    out.raw(as_bytes("-----END OPENSSH PRIVATE KEY-----\n"));
    return out.take_secret();
  } catch (const WireError&) {
    throw KeyError("PuTTY 私钥数据不完整");
  }
}

}  // namespace pelorix::ssh

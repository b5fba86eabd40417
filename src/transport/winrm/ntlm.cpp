// Message layouts and key derivation of NTLMv2 with extended session
// security; the field order and magic constants are fixed by the protocol.
#include "transport/winrm/ntlm.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

#include "base/ascii.hpp"

namespace pelorix::winrm {
namespace {

// Builds and reads the messages of an NTLMv2 login and then protects the traffic that follows. The
// negotiate message opens the exchange, ntlm_parse_challenge checks the host's reply, and
// ntlm_authenticate_message combines that reply with the identity and nonces into the answer and
// the session key. NtlmSecurity turns that key into signing and sealing keys for each direction.
// The negotiate bytes and the raw challenge must be kept as sent and received, because the
// integrity code covers both. Sealed messages must be opened in the order they were sealed.
constexpr std::uint32_t kUnicode = 0x00000001, kRequestTarget = 0x00000004, kSign = 0x00000010,
                        kSeal = 0x00000020, kNtlm = 0x00000200, kAlwaysSign = 0x00008000,
                        kExtendedSecurity = 0x00080000, kTargetInfo = 0x00800000, kVersion = 0x02000000,
                        k128 = 0x20000000, kKeyExchange = 0x40000000, k56 = 0x80000000;
// Both client messages draw their flags from this set. kTargetInfo is not in it: it is only looked
// for in the host's challenge.
constexpr std::uint32_t kClientFlags = kUnicode | kRequestTarget | kSign | kSeal | kNtlm | kAlwaysSign |
                                       kExtendedSecurity | kVersion | k128 | kKeyExchange | k56;

// The length is given because the eighth byte is a NUL, at which a plain literal conversion would
// stop.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};
// Windows 10 build 17763, NTLM revision 15: what hosts expect a client to say.
constexpr std::string_view kVersionBytes{"\x0a\x00\x63\x45\x00\x00\x00\x0f", 8};

constexpr std::uint16_t kAvEol = 0, kAvFlags = 6, kAvTimestamp = 7;

void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// The casts to uint8 keep bytes of 0x80 and above from being sign-extended. Neither reader checks
// bounds: callers make sure the bytes are there.
std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}
std::uint32_t get32(std::string_view s, std::size_t at) {
  return std::uint32_t(get16(s, at)) | std::uint32_t(get16(s, at + 2)) << 16;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source unavailable");
  return out;
}

// The NUL that ends the magic text is part of the hashed input, and a string_view of a literal
// leaves it out, so it is added by hand.
std::string key_from(std::string_view session_key, std::string_view magic) {
  std::string in(session_key);
  in.append(magic);
  in.push_back('\0');
  return md5(in);
}

std::string seq_bytes(std::uint32_t seq) {
  std::string s;
  put32(s, seq);
  return s;
}

}  // namespace

// A byte that starts no sequence, or one whose sequence is cut off by the end of the text, becomes
// U+FFFD and the scan moves on by one byte.
std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<std::uint8_t>(utf8[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<std::uint8_t>(utf8[i + 1]) & 0x3Fu), len = 2;
    } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
      cp = (c & 0x0Fu) << 12 | (static_cast<std::uint8_t>(utf8[i + 1]) & 0x3Fu) << 6 |
           (static_cast<std::uint8_t>(utf8[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
      cp = (c & 0x07u) << 18 | (static_cast<std::uint8_t>(utf8[i + 1]) & 0x3Fu) << 12 |
           (static_cast<std::uint8_t>(utf8[i + 2]) & 0x3Fu) << 6 | (static_cast<std::uint8_t>(utf8[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose low ten
      // bits 0x200 give DE00.
      cp -= 0x10000;
      put16(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      put16(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put16(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

// Only the MD4 of the UTF-16 password is kept; both working strings are wiped. A non-empty domain
// argument wins and the account is then taken whole. Otherwise "CORP\bob" splits at the first
// backslash into CORP and bob, and an account without one leaves the domain empty.
NtlmIdentity ntlm_identity(std::string_view account, std::string_view domain, const SecretBuffer& password) {
  NtlmIdentity id;
  std::string wide = utf16le(password.view());
  std::string hash = md4(wide);
  wipe_string(wide);
  id.nt_hash = SecretBuffer(hash);
  wipe_string(hash);
  id.workstation = "PELORIX";
  if (!domain.empty()) {
    id.domain = std::string(domain);
    id.user = std::string(account);
  } else if (auto slash = account.find('\\'); slash != std::string_view::npos) {
    id.domain = std::string(account.substr(0, slash));
    id.user = std::string(account.substr(slash + 1));
  } else {
    id.user = std::string(account);
  }
  return id;
}

NtlmNonces ntlm_random_nonces() {
  NtlmNonces n;
  n.client_challenge = random_bytes(8);
  // FILETIME: 100 ns ticks since 1601; the host's timestamp replaces it
  // whenever it sends one, so a rough clock is enough.
  auto now = static_cast<std::uint64_t>(std::time(nullptr)) * 10000000ull + 116444736000000000ull;
  // Eight bytes, lowest first, the same form as the timestamp taken from a challenge, so either
  // can go into the response.
  for (int i = 0; i < 8; ++i) n.time.push_back(static_cast<char>(now >> (8 * i)));
  n.exported_session_key = random_bytes(16);
  return n;
}

std::string ntlm_negotiate_message() {
  std::string m(kSignature);
  put32(m, 1);
  put32(m, kClientFlags);
  for (int i = 0; i < 2; ++i) {  // empty domain and workstation fields
    // Zero lengths with offset 40, the size of this message: 8 signature, 4 type, 4 flags, 16 for
    // these two fields and 8 version.
    put16(m, 0), put16(m, 0), put32(m, 40);
  }
  m.append(kVersionBytes);
  return m;
}

NtlmChallenge ntlm_parse_challenge(std::string_view msg) {
  // 48 bytes reach to the end of the target info offset at 44, so the fixed reads below stay
  // inside the message.
  if (msg.size() < 48 || msg.substr(0, 8) != kSignature || get32(msg, 8) != 2)
    throw std::invalid_argument("不是 NTLM 质询消息");
  NtlmChallenge c;
  c.raw = std::string(msg);
  c.flags = get32(msg, 20);
  c.server_challenge = std::string(msg.substr(24, 8));
  std::uint16_t len = get16(msg, 40);
  std::uint32_t off = get32(msg, 44);
  // The offset is tested first so that the subtraction cannot wrap. In a 60-byte message, offset
  // 48 with length 20 is refused, as only 12 bytes remain.
  if (off > msg.size() || len > msg.size() - off) throw std::invalid_argument("NTLM 质询消息字段越界");
  if (!(c.flags & kTargetInfo) || len == 0) throw std::invalid_argument("NTLM 质询缺少目标信息（需要 NTLMv2）");
  c.target_info = std::string(msg.substr(off, len));
  // Each pair is a 2-byte id, a 2-byte length and the value. The walk ends at the terminator or
  // when fewer than 4 bytes are left; a value running past the end is refused, which lets later
  // walks over target_info skip that check.
  for (std::size_t at = 0; at + 4 <= c.target_info.size();) {
    std::uint16_t id = get16(c.target_info, at), n = get16(c.target_info, at + 2);
    if (at + 4 + n > c.target_info.size()) throw std::invalid_argument("NTLM 目标信息越界");
    if (id == kAvTimestamp && n == 8) c.timestamp = c.target_info.substr(at + 4, 8);
    if (id == kAvEol) break;
    at += 4 + n;
  }
  return c;
}

NtlmAuthenticate ntlm_authenticate_message(const NtlmIdentity& id, std::string_view negotiate,
                                           const NtlmChallenge& challenge, const NtlmNonces& nonces) {
  // The host's timestamp decides three things together: whether a MIC is sent, which time is used
  // and whether the LM response is zeroed.
  const bool with_mic = challenge.timestamp.has_value();
  std::string user16 = utf16le(id.user), domain16 = utf16le(id.domain), ws16 = utf16le(id.workstation);
  // ASCII upper case only, as the protocol's user-name rule asks for the
  // names hosts actually use; other letters pass unchanged.
  std::string response_key = hmac_md5(id.nt_hash.view(), utf16le(ascii_upper(id.user)) + domain16);

  // The host's AV pairs, with MsvAvFlags "MIC present" put in front of the
  // terminator when a MIC will be sent.
  std::string av;
  for (std::size_t at = 0; at + 4 <= challenge.target_info.size();) {
    std::uint16_t aid = get16(challenge.target_info, at), n = get16(challenge.target_info, at + 2);
    if (aid == kAvEol) break;
    // The host's own flags pair is dropped, so the one added below is never a duplicate.
    if (aid != kAvFlags) av.append(challenge.target_info, at, 4 + n);
    at += 4 + n;
  }
  if (with_mic) put16(av, kAvFlags), put16(av, 4), put32(av, 2);
  put16(av, kAvEol), put16(av, 0);

  const std::string& time = with_mic ? *challenge.timestamp : nonces.time;
  // This blob is both hashed into the proof and sent right after it, so the host can repeat the
  // calculation. It must not change between the two uses.
  std::string temp("\x01\x01\0\0\0\0\0\0", 8);
  temp += time + nonces.client_challenge;
  temp.append(4, '\0');
  temp += av;
  temp.append(4, '\0');
  std::string nt_proof = hmac_md5(response_key, challenge.server_challenge + temp);
  std::string nt_response = nt_proof + temp;
  // 24 bytes either way: all zeros, or a 16-byte HMAC followed by the 8-byte client challenge.
  std::string lm_response = with_mic ? std::string(24, '\0')
                                     : hmac_md5(response_key, challenge.server_challenge + nonces.client_challenge) +
                                           nonces.client_challenge;
  std::string base_key = hmac_md5(response_key, nt_proof);
  // The session key is the client's own random choice and travels encrypted under a key that the
  // host can derive as well.
  std::string encrypted_key = Rc4(base_key).apply_copy(nonces.exported_session_key);

  constexpr std::uint32_t kHeader = 88;  // fixed part, version and MIC included
  std::string m(kSignature);
  put32(m, 3);
  std::string payload;
  // Writes length, length again and offset into the header, and the bytes into the payload. The
  // offset is taken before the append: the 24-byte LM response sits at 88, so the NT response
  // starts at 112. The six calls must keep this order, since it fixes the header slots.
  auto field = [&](const std::string& bytes) {
    put16(m, static_cast<std::uint16_t>(bytes.size()));
    put16(m, static_cast<std::uint16_t>(bytes.size()));
    put32(m, kHeader + static_cast<std::uint32_t>(payload.size()));
    payload += bytes;
  };
  field(lm_response);
  field(nt_response);
  field(domain16);
  field(user16);
  field(ws16);
  field(encrypted_key);
  // Keeps the client flags that the host also set, plus key exchange, signing and sealing whatever
  // the host answered.
  put32(m, kClientFlags & (challenge.flags | kKeyExchange | kSign | kSeal));
  m.append(kVersionBytes);
  std::size_t mic_at = m.size();
  // The MIC is computed over the complete message with this slot still zero, and only then written
  // into it. It starts at byte 72, which with its 16 bytes gives the 88 of kHeader.
  m.append(16, '\0');
  m += payload;
  if (with_mic) {
    std::string mic =
        hmac_md5(nonces.exported_session_key, std::string(negotiate) + challenge.raw + m);
    m.replace(mic_at, 16, mic);
  }
  return {std::move(m), nonces.exported_session_key, std::move(nt_proof), std::move(base_key)};
}

// The client flag only swaps the directions: what one side derives for sending, a peer built with
// the opposite flag derives for receiving.
NtlmSecurity::NtlmSecurity(std::string_view key, bool client)
    : out_sign_(key_from(key, client ? "session key to client-to-server signing key magic constant"
                                     : "session key to server-to-client signing key magic constant")),
      in_sign_(key_from(key, client ? "session key to server-to-client signing key magic constant"
                                    : "session key to client-to-server signing key magic constant")),
      out_seal_(key_from(key, client ? "session key to client-to-server sealing key magic constant"
                                     : "session key to server-to-client sealing key magic constant")),
      in_seal_(key_from(key, client ? "session key to server-to-client sealing key magic constant"
                                    : "session key to client-to-server sealing key magic constant")) {}

// The text takes its bytes from the key stream first and the 8 checksum bytes follow; unseal must
// draw them in the same order. The HMAC covers the sequence number and the plain text. The
// signature is 16 bytes: 4 fixed, 8 of encrypted checksum, 4 of sequence number.
NtlmSecurity::Sealed NtlmSecurity::seal(std::string_view plain) {
  std::string seq = seq_bytes(out_seq_++);
  Sealed out;
  out.data = out_seal_.apply_copy(plain);
  std::string checksum = out_seal_.apply_copy(hmac_md5(out_sign_, seq + std::string(plain)).substr(0, 8));
  out.signature = std::string("\x01\0\0\0", 4) + checksum + seq;
  return out;
}

// Decrypts before it can check, because the checksum is over the plain text. The key stream and
// sequence number move on even when the result is nullopt, so a failed message cannot be tried
// again on the same object.
std::optional<std::string> NtlmSecurity::unseal(std::string_view signature, std::string_view sealed) {
  std::string plain = in_seal_.apply_copy(sealed);
  std::string seq = seq_bytes(in_seq_++);
  std::string checksum = in_seal_.apply_copy(hmac_md5(in_sign_, seq + plain).substr(0, 8));
  std::string expected = std::string("\x01\0\0\0", 4) + checksum + seq;
  // The size test comes first, as the comparison reads 16 bytes from both sides. CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  if (signature.size() != 16 || CRYPTO_memcmp(expected.data(), signature.data(), 16) != 0) return std::nullopt;
  return plain;
}

}  // namespace pelorix::winrm

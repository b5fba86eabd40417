// NTLM against the values the protocol's documentation publishes for
// user "User", domain "Domain", password "Password".
#include "transport/winrm/ntlm.hpp"

#include <gtest/gtest.h>

#include "transport/winrm/legacy_crypto.hpp"

namespace pelorix::winrm {
namespace {

// Checks the NTLM code from its primitives up to whole messages, comparing bytes as hex text. A
// challenge message is assembled by hand, parsed, and answered with fixed nonces, which makes the
// otherwise random reply repeatable. Other tests alter single bytes of that challenge by position,
// so the layout built in documented_challenge() must stay in step with the offsets they use. The
// sealing test pairs a client side with a host side, whose key streams and sequence numbers must
// advance together.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += d[c >> 4], out += d[c & 15];
  return out;
}

// Reads two digits at a time, so "0c00" gives the bytes 0x0c and 0x00. A lone last digit is
// ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(LegacyCrypto, KnownDigestsAndKeyStream) {
  EXPECT_EQ(hex(md4("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(hex(md4("abc")), "a448017aaf21d8525fc10ae87aa6729d");
  // Eighty bytes exceed MD4's 64-byte block, so this input covers hashing across blocks.
  EXPECT_EQ(hex(md4("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
            "e33b4ddc9c38f2199c3e7b164fcc0536");
  // This is the NT hash: MD4 over the password in UTF-16LE, not over its plain bytes.
  EXPECT_EQ(hex(md4(utf16le("Password"))), "a46ecfd7d3e5be03630ec990b6f5164d");
  EXPECT_EQ(hex(Rc4("Key").apply_copy("Plaintext")), "bbf316e8d940af0ad3");
  // The stream carries on across calls.
  Rc4 split("Key");
  std::string first = split.apply_copy("Plain");
  std::string rest = split.apply_copy("text");
  EXPECT_EQ(hex(first + rest), "bbf316e8d940af0ad3");
}

// The documented CHALLENGE: flags, server challenge and the target
// information (NetBIOS domain "Domain", NetBIOS computer "Server").
std::string documented_challenge() {
  // Each entry is a two-byte id, a two-byte length and the value, all little-endian. Two entries
  // of 4 + 12 bytes and the four-byte terminator make 36 bytes.
  std::string info = unhex("02000c0044006f006d00610069006e00") + unhex("01000c00530065007200760065007200") +
                     std::string(4, '\0');
  // The explicit length keeps the NUL that belongs to the eight-byte signature.
  std::string m("NTLMSSP\0", 8);
  m += unhex("02000000");
  m += unhex("0c000c0038000000");  // target name "Domain" (not read)
  m += unhex("33828ae2");
  m += unhex("0123456789abcdef");
  m += std::string(8, '\0');
  std::string f;
  // The length is written twice, as used and allocated size. A zero high byte is enough because 36
  // fits in one byte.
  f += static_cast<char>(info.size()), f += '\0', f += static_cast<char>(info.size()), f += '\0';
  // Offset 0x44 is 68: the fixed part takes 56 bytes and the name "Domain" another 12 in UTF-16LE.
  f += unhex("44000000");
  m += f;
  m += unhex("0601b01d0000000f");
  m += utf16le("Domain");
  m += info;
  return m;
}

TEST(Ntlm, AuthenticateMatchesThePublishedNtlmV2Example) {
  NtlmChallenge c = ntlm_parse_challenge(documented_challenge());
  EXPECT_EQ(hex(c.server_challenge), "0123456789abcdef");
  EXPECT_FALSE(c.timestamp.has_value());
  // Client challenge, time and session key are pinned; with random values the published bytes
  // could not be reproduced.
  NtlmNonces n{std::string(8, '\xaa'), std::string(8, '\0'), std::string(16, '\x55')};
  NtlmIdentity id = ntlm_identity("User", "Domain", SecretBuffer("Password"));
  id.workstation = "COMPUTER";
  NtlmAuthenticate a = ntlm_authenticate_message(id, ntlm_negotiate_message(), c, n);
  EXPECT_EQ(hex(a.nt_proof), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(a.session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // The LMv2 response: a 16-byte proof followed by the client challenge, visible as the eight
  // trailing aa bytes.
  EXPECT_NE(a.message.find(unhex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa")), std::string::npos);
  EXPECT_NE(a.message.find(unhex("c5dad2544fc9799094ce1ce90bc9d03e")), std::string::npos);
  EXPECT_NE(a.message.find(utf16le("User")), std::string::npos);
}

TEST(Ntlm, SealMatchesThePublishedExampleAndRoundTrips) {
  std::string key(16, '\x55');
  NtlmSecurity client(key, true);
  auto sealed = client.seal(utf16le("Plaintext"));
  EXPECT_EQ(hex(sealed.data), "54e50165bf1936dc996020c1811b0f06fb5f");
  // A signature holds a four-byte version, an eight-byte checksum and a four-byte sequence number,
  // which is zero for the first message.
  EXPECT_EQ(hex(sealed.signature), "010000007fb38ec5c55d497600000000");

  // The host's side reads what the client sealed, in order, and a changed
  // byte or a replayed message fails the check.
  NtlmSecurity client2(key, true), host(key, false);
  auto m1 = client2.seal("first body");
  auto m2 = client2.seal("second body");
  EXPECT_EQ(host.unseal(m1.signature, m1.data), "first body");
  auto tampered = m2.data;
  tampered[0] ^= 1;
  // A second host takes the changed message, so the failed attempt cannot disturb the state of the
  // first. It reads m1 beforehand to reach the stream position and sequence number that m2
  // expects.
  NtlmSecurity host_copy(key, false);
  host_copy.unseal(m1.signature, m1.data);
  EXPECT_FALSE(host_copy.unseal(m2.signature, tampered).has_value());
  EXPECT_EQ(host.unseal(m2.signature, m2.data), "second body");
  auto reply = host.seal("reply");
  EXPECT_EQ(client2.unseal(reply.signature, reply.data), "reply");
  EXPECT_FALSE(client2.unseal(reply.signature, reply.data).has_value());  // sequence moved on
}

TEST(Ntlm, HostTimestampBringsAMicAndZeroLmResponse) {
  std::string c = documented_challenge();
  // Put MsvAvTimestamp in front of the terminator and fix the length field.
  std::string stamp = unhex("07000800") + unhex("0102030405060708");
  std::size_t info_at = 0x44;
  std::size_t info_len = static_cast<unsigned char>(c[40]);
  // The insertion point is 68 + 36 - 4 = 100, just ahead of the terminator, because entries after
  // it would not be read.
  c.insert(info_at + info_len - 4, stamp);
  // Both copies of the length grow from 36 to 48.
  c[40] = c[42] = static_cast<char>(info_len + stamp.size());
  NtlmChallenge parsed = ntlm_parse_challenge(c);
  ASSERT_TRUE(parsed.timestamp.has_value());
  NtlmNonces n{std::string(8, '\xaa'), std::string(8, '\0'), std::string(16, '\x55')};
  std::string neg = ntlm_negotiate_message();
  NtlmAuthenticate a = ntlm_authenticate_message(ntlm_identity("User", "Domain", SecretBuffer("Password")), neg, parsed, n);
  // With a host timestamp the 24-byte LM response at offset 88 is sent as zeros.
  EXPECT_EQ(a.message.substr(88, 24), std::string(24, '\0'));
  std::string mic = a.message.substr(72, 16);
  std::string zeroed = a.message;
  zeroed.replace(72, 16, std::string(16, '\0'));
  // The MIC covers all three messages with its own 16 bytes at offset 72 set to zero, so the same
  // zeroing is needed to recompute it.
  EXPECT_EQ(mic, hmac_md5(a.exported_session_key, neg + c + zeroed));
  EXPECT_NE(a.message.find(unhex("0102030405060708")), std::string::npos);
}

TEST(Ntlm, MalformedChallengesAreRefused) {
  std::string good = documented_challenge();
  std::string wrong_type = good;
  wrong_type[8] = 3;
  std::string out_of_range = good;
  out_of_range[44] = static_cast<char>(0xF0);
  // In turn: a signature without its NUL, message type 3 instead of 2, target information starting
  // at 240 in a 104-byte message, and a message cut one byte short of the end of that field.
  for (const std::string& bad : {std::string("NTLMSSP"), wrong_type, out_of_range, good.substr(0, 47)})
    EXPECT_THROW(ntlm_parse_challenge(bad), std::invalid_argument);
}

TEST(Ntlm, AccountNamesSplitAtTheBackslash) {
  SecretBuffer pw("pw");
  EXPECT_EQ(ntlm_identity("CORP\\alice", "", pw).domain, "CORP");
  EXPECT_EQ(ntlm_identity("CORP\\alice", "", pw).user, "alice");
  EXPECT_EQ(ntlm_identity("alice", "CORP", pw).domain, "CORP");
  // A name in user@domain form stays whole; only the backslash splits.
  EXPECT_EQ(ntlm_identity("alice@corp.example", "", pw).user, "alice@corp.example");
  EXPECT_EQ(ntlm_identity("alice", "", pw).domain, "");
}

}  // namespace
}  // namespace pelorix::winrm

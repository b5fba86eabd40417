/*
 * Turns fixed algorithm preferences into the strings a libssh session is configured with. Each
 * list is probed name by name on first use and cached; make_client_config copies the cached
 * strings into a config the caller owns, and apply_client_config later writes that config to a
 * real session. That must happen before connecting, because the handshake negotiates from these
 * lists.
 */
#include "transport/ssh/client_config.hpp"

#include <memory>

namespace pelorix::ssh {
namespace {

// Order is preference, here and in the lists below: SSH settles on the first client name the
// server also offers.
const std::vector<std::string_view> kKeyExchange = {
    "mlkem768x25519-sha256",
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group17-sha512",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group15-sha512",
    "diffie-hellman-group14-sha256",
    // The library adds the extension-negotiation and strict-kex markers
    // for the client side itself.
};
const std::vector<std::string_view> kHostKeys = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
};
const std::vector<std::string_view> kCiphers = {
    "chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr",
};
// Matters only with the aes-ctr ciphers; the chacha20-poly1305 and gcm ones authenticate packets
// themselves.
const std::vector<std::string_view> kMacs = {
    "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256",
};
// With "none" first, compression is used only if the server does not offer "none".
const std::vector<std::string_view> kCompression = {"none", "zlib", "zlib@openssh.com"};

struct SessionDeleter {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};

struct FilteredLists {
  std::string kex, host_keys, ciphers, macs, compression;
};

const FilteredLists& filtered() {
  // Initialisers follow the field order of FilteredLists; all are strings, so a swap would still
  // compile.
  static const FilteredLists lists{
      supported_subset(SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange),
      supported_subset(SSH_OPTIONS_HOSTKEYS, kHostKeys),
      supported_subset(SSH_OPTIONS_CIPHERS_C_S, kCiphers),
      supported_subset(SSH_OPTIONS_HMAC_C_S, kMacs),
      supported_subset(SSH_OPTIONS_COMPRESSION_C_S, kCompression),
  };
  return lists;
}

}  // namespace

// If the library refuses only "b" of {"a", "b", "c"}, the result is "a,c". Without a scratch
// session it is empty.
std::string supported_subset(ssh_options_e option, const std::vector<std::string_view>& wanted) {
  // The library rejects a list made only of names it does not know, so
  // each name is tried alone on a scratch session.
  std::unique_ptr<ssh_session_struct, SessionDeleter> probe(ssh_new());
  std::string out;
  for (auto name : wanted) {
    // A string_view need not end in a NUL, which the C call relies on.
    std::string one(name);
    if (probe && ssh_options_set(probe.get(), option, one.c_str()) == SSH_OK) {
      if (!out.empty()) out += ',';
      out += one;
    }
  }
  return out;
}

ClientConfig make_client_config() {
  const auto& f = filtered();
  ClientConfig c;
  c.key_exchange = f.kex;
  c.host_keys = f.host_keys;
  c.ciphers = f.ciphers;
  c.macs = f.macs;
  c.compression = f.compression;
  return c;
}

std::string apply_client_config(ssh_session s, const ClientConfig& c) {
  // No user or system ssh_config, no known_hosts files: every setting of
  // the connection comes from here, and host keys from our own table.
  bool no = false;
  // The handshake sets TCP_NODELAY on the socket itself.
  int nodelay = 0;
  std::uint64_t rekey_bytes = c.rekey_bytes;
  std::uint32_t rekey_seconds = c.rekey_seconds;
  // Values pass as untyped pointers, so each variable must have exactly the type libssh reads for
  // its option.
  const struct {
    ssh_options_e option;
    const void* value;
  } settings[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &no},
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_KEY_EXCHANGE, c.key_exchange.c_str()},
      {SSH_OPTIONS_HOSTKEYS, c.host_keys.c_str()},
      {SSH_OPTIONS_CIPHERS_C_S, c.ciphers.c_str()},
      {SSH_OPTIONS_CIPHERS_S_C, c.ciphers.c_str()},
      {SSH_OPTIONS_HMAC_C_S, c.macs.c_str()},
      {SSH_OPTIONS_HMAC_S_C, c.macs.c_str()},
      {SSH_OPTIONS_COMPRESSION_C_S, c.compression.c_str()},
      {SSH_OPTIONS_COMPRESSION_S_C, c.compression.c_str()},
      {SSH_OPTIONS_REKEY_DATA, &rekey_bytes},
      {SSH_OPTIONS_REKEY_TIME, &rekey_seconds},
      {SSH_OPTIONS_NODELAY, &nodelay},
  };
  for (const auto& st : settings) {
    // Stops at the first refusal; settings already made stay on the session.
    if (ssh_options_set(s, st.option, st.value) != SSH_OK) return ssh_get_error(s);
  }
  return {};
}

}  // namespace pelorix::ssh

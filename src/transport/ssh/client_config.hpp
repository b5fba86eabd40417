// The SSH client settings every connection uses: algorithm preferences,
// re-key limits and keep-alive. The wanted lists are fixed here; what
// reaches the library is each list cut down to the names it implements,
// in the same order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <libssh/libssh.h>

namespace pelorix::ssh {

struct KeepAlive {
  // A keep-alive request goes out after each `interval` with nothing
  // received; after `max_silent` such intervals in a row the link is dead.
  std::chrono::milliseconds interval{std::chrono::seconds(30)};
  int max_silent = 4;
};

struct ClientConfig {
  std::string key_exchange;  // comma lists, already filtered
  std::string host_keys;
  std::string ciphers;
  std::string macs;
  std::string compression;
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  std::uint32_t rekey_seconds = 3600;
  KeepAlive keep_alive;
  // How long the server may take to answer a channel open and the
  // requests sent on it (a forward's destination that never answers).
  std::chrono::milliseconds channel_open_limit{std::chrono::seconds(30)};
};

// The configuration for a new connection.
ClientConfig make_client_config();

// Applies `config` to a fresh session (before it connects). Returns the
// library's error text, empty on success.
std::string apply_client_config(ssh_session session, const ClientConfig& config);

// `wanted` cut to the names the library accepts for `option`, joined by
// commas in the given order.
std::string supported_subset(ssh_options_e option, const std::vector<std::string_view>& wanted);

}  // namespace pelorix::ssh

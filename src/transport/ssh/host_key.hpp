// The host-key policy: the server's key, shown right after the key exchange
// and before any authentication, is compared with the known-host table.
// Unknown keys are stored only with the user's confirmation (or the asset's
// auto-accept for unknown keys); a changed key always needs confirmation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "transport/ssh/wire.hpp"

namespace pelorix::ssh {

// The server's host key as the policy sees it.
struct ServerKey {
  std::string key_type;     // algorithm name from the key blob, e.g. "ssh-ed25519"; RSA is always "ssh-rsa"
  std::string fingerprint;  // "SHA256:" + unpadded Base64 of the blob's SHA-256
};

// Reads key type and fingerprint from a public-key blob. Throws WireError.
ServerKey server_key_from_blob(Bytes blob);

// The known-host table as this area needs it; the store is adapted to it.
// Both calls may throw AppError (typically Db).
class KnownHostLookup {
 public:
  virtual ~KnownHostLookup() = default;
  // The stored fingerprint for (host, port, key type), if any.
  virtual awaitable<std::optional<std::string>> find(const std::string& host, std::uint16_t port,
                                                     const std::string& key_type) = 0;
  // Replaces the fingerprint (and its time) of that row, or inserts one.
  virtual awaitable<void> upsert(const std::string& host, std::uint16_t port, const std::string& key_type,
                                 const std::string& fingerprint) = 0;
};

// The fingerprints this process last showed the user in HostKeyPending, per
// (host, port, key type). A confirmation only covers the key that was
// shown: if the server presents another one by the time the user confirms,
// the user is asked again instead of the new key being stored unseen.
class ShownHostKeys {
 public:
  static ShownHostKeys& process();
  void remember(const HostKeyInfo& shown);
  std::optional<std::string> find(const std::string& host, std::uint16_t port, const std::string& key_type) const;
  void forget(const std::string& host, std::uint16_t port, const std::string& key_type);

 private:
  using Key = std::tuple<std::string, std::uint16_t, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> shown_;
};

// The key the server showed in this connection attempt, shared between the
// checker and ssh_connect; replaced on every check, before any decision.
class PendingKeySlot {
 public:
  void set(HostKeyInfo key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  std::optional<HostKeyInfo> get() const {
    std::lock_guard lock(mutex_);
    return key_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<HostKeyInfo> key_;
};

enum class HostKeyVerdict : std::uint8_t {
  Accept,
  Refuse,
  // The user confirmed, but a different key than the one shown: ask again.
  NotTheShownKey,
};

// One connection's checker.
class HostKeyChecker {
 public:
  HostKeyChecker(std::string host, std::uint16_t port, bool accept_host_key, bool auto_accept_unknown,
                 std::shared_ptr<KnownHostLookup> known, std::shared_ptr<PendingKeySlot> slot, ShownHostKeys& shown);

  // Decides on `key`. Throws the lookup's AppError when the table cannot be
  // read; a failure to store is ignored (the key is accepted for this
  // connection all the same).
  awaitable<HostKeyVerdict> check_server_key(const ServerKey& key);

 private:
  awaitable<HostKeyVerdict> store_confirmed(const ServerKey& key);

  std::string host_;
  std::uint16_t port_;
  bool refuse_changed_;
  bool accept_unknown_;
  bool confirmed_;
  std::shared_ptr<KnownHostLookup> known_;
  std::shared_ptr<PendingKeySlot> slot_;
  ShownHostKeys& shown_;
};

}  // namespace pelorix::ssh

#include "transport/ssh/host_key.hpp"

#include <spdlog/spdlog.h>
#include <sodium.h>

#include "base/base64.hpp"

namespace pelorix::ssh {

ServerKey server_key_from_blob(Bytes blob) {
  WireReader r(blob);
  ServerKey key;
  key.key_type = std::string(r.text());
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, blob.data(), blob.size());
  key.fingerprint = "SHA256:" + base64_encode(std::span<const std::uint8_t>(digest), kBase64Unpadded);
  return key;
}

ShownHostKeys& ShownHostKeys::process() {
  static ShownHostKeys instance;
  return instance;
}

void ShownHostKeys::remember(const HostKeyInfo& k) {
  std::lock_guard lock(mutex_);
  shown_[Key{k.host, k.port, k.key_type}] = k.fingerprint;
}

std::optional<std::string> ShownHostKeys::find(const std::string& host, std::uint16_t port,
                                               const std::string& key_type) const {
  std::lock_guard lock(mutex_);
  auto it = shown_.find(Key{host, port, key_type});
  if (it == shown_.end()) return std::nullopt;
  return it->second;
}

void ShownHostKeys::forget(const std::string& host, std::uint16_t port, const std::string& key_type) {
  std::lock_guard lock(mutex_);
  shown_.erase(Key{host, port, key_type});
}

HostKeyChecker::HostKeyChecker(std::string host, std::uint16_t port, bool accept_host_key, bool auto_accept_unknown,
                               std::shared_ptr<KnownHostLookup> known, std::shared_ptr<PendingKeySlot> slot,
                               ShownHostKeys& shown)
    : host_(std::move(host)),
      port_(port),
      refuse_changed_(!accept_host_key),
      accept_unknown_(accept_host_key || auto_accept_unknown),
      confirmed_(accept_host_key),
      known_(std::move(known)),
      slot_(std::move(slot)),
      shown_(shown) {}

awaitable<HostKeyVerdict> HostKeyChecker::check_server_key(const ServerKey& key) {
  slot_->set(HostKeyInfo{host_, port_, key.key_type, key.fingerprint});
  auto stored = co_await known_->find(host_, port_, key.key_type);
  if (!stored) {
    if (!accept_unknown_) co_return HostKeyVerdict::Refuse;
    co_return co_await store_confirmed(key);
  }
  if (*stored == key.fingerprint) co_return HostKeyVerdict::Accept;
  if (refuse_changed_) {
    spdlog::warn("[transport/ssh] 主机指纹变更，拒绝连接 host={}", host_);
    co_return HostKeyVerdict::Refuse;
  }
  co_return co_await store_confirmed(key);
}

// Stores `key` as accepted. A user's confirmation holds only for the key
// this process showed them; the asset's auto-accept has no such tie.
awaitable<HostKeyVerdict> HostKeyChecker::store_confirmed(const ServerKey& key) {
  if (confirmed_) {
    auto shown = shown_.find(host_, port_, key.key_type);
    if (shown && *shown != key.fingerprint) co_return HostKeyVerdict::NotTheShownKey;
  }
  try {
    co_await known_->upsert(host_, port_, key.key_type, key.fingerprint);
  } catch (const AppError&) {
    // Another connection may have stored the same row first; the key is
    // accepted for this connection either way.
  }
  if (confirmed_) shown_.forget(host_, port_, key.key_type);
  co_return HostKeyVerdict::Accept;
}

}  // namespace pelorix::ssh

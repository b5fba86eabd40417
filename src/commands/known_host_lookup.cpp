// Adapter from the store's known-host repository to ssh::KnownHostLookup.
#include "commands/known_host_lookup.hpp"

#include "store/known_hosts.hpp"

namespace pelorix::commands {
namespace {

// Implements the SSH layer's lookup interface by forwarding each call to the store with the pool
// it holds, keeping no cache, so each lookup asks the store again.
class StoreKnownHosts final : public ssh::KnownHostLookup {
 public:
  explicit StoreKnownHosts(store::StorePool pool) : pool_(std::move(pool)) {}

  awaitable<std::optional<std::string>> find(const std::string& host, std::uint16_t port,
                                             const std::string& key_type) override {
    auto row = co_await store::store_find_known_host(pool_, host, port, key_type);
    // No row is an ordinary answer, nullopt, kept apart from a failed query, which throws.
    if (!row) co_return std::nullopt;
    co_return std::move(row->fingerprint);
  }

  awaitable<void> upsert(const std::string& host, std::uint16_t port, const std::string& key_type,
                         const std::string& fingerprint) override {
    // This overload takes the pool itself, where `known_host_accept` passes a connection from
    // inside `run`.
    co_await store::store_upsert_known_host(pool_, host, port, key_type, fingerprint);
  }

 private:
  store::StorePool pool_;
};

}  // namespace

std::shared_ptr<ssh::KnownHostLookup> store_known_hosts(store::StorePool pool) {
  return std::make_shared<StoreKnownHosts>(std::move(pool));
}

}  // namespace pelorix::commands

// Settings: one row of the `setting` table per dotted key (`vault.mode`),
// a text value and the time of its last write. No setting is ever deleted.
//
// The Connection& forms block (run them inside `pool.run` / `offload`); the
// StorePool forms are the awaitable ones for coroutines. Failures are Db.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "store/pool.hpp"

namespace pelorix::store {

// The stored value, or none when the key was never written (an empty text
// is a value, not none).
std::optional<std::string> store_get_setting(Connection& conn, std::string_view key);
// Inserts or replaces the value and stamps `updated_at` with store_now_ms,
// also when the value is unchanged.
void store_put_setting(Connection& conn, std::string_view key, std::string_view value);

awaitable<std::optional<std::string>> store_get_setting(StorePool pool, std::string key);
awaitable<void> store_put_setting(StorePool pool, std::string key, std::string value);

}  // namespace pelorix::store

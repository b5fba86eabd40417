// Reading and writing single settings rows.
#include "store/settings.hpp"

#include "base/secret_buffer.hpp"
#include "store/ids.hpp"

namespace pelorix::store {

std::optional<std::string> store_get_setting(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM setting WHERE key = ?");
  st.bind_all(key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void store_put_setting(Connection& conn, std::string_view key, std::string_view value) {
  conn.execute(
      "INSERT INTO setting(key, value, updated_at) VALUES(?,?,?)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, store_now_ms());
}

awaitable<std::optional<std::string>> store_get_setting(StorePool pool, std::string key) {
  co_return co_await pool.run([&](Connection& c) { return store_get_setting(c, key); });
}

awaitable<void> store_put_setting(StorePool pool, std::string key, std::string value) {
  // A setting may hold a secret (an AI provider's key): the text is wiped
  // once written, whatever the outcome.
  WipeOnExit wipe{value};
  co_await pool.run([&](Connection& c) { store_put_setting(c, key, value); });
}

}  // namespace pelorix::store

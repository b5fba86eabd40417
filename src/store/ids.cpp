// ULID ids and the millisecond clock.
#include "store/ids.hpp"

#include <chrono>

#include <sodium.h>

namespace pelorix::store {

std::int64_t store_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string store_new_id_at(std::int64_t now_ms) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // randombytes_buf needs the library initialised; sodium_init is idempotent.
  static const bool ready = sodium_init() >= 0;
  (void)ready;

  std::uint8_t rnd[10];
  randombytes_buf(rnd, sizeof rnd);
  unsigned __int128 v = static_cast<std::uint64_t>(now_ms < 0 ? 0 : now_ms) & 0xFFFF'FFFF'FFFFull;
  for (std::uint8_t b : rnd) v = (v << 8) | b;

  // 26 characters of 5 bits carry 130 bits: the first one holds only the top 3.
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31u)];
    v >>= 5;
  }
  return out;
}

std::string store_new_id() { return store_new_id_at(store_now_ms()); }

}  // namespace pelorix::store

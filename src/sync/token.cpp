// Making, storing and checking the sync token; the origin id.
#include "sync/token.hpp"

#include <sodium.h>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/secret_buffer.hpp"
#include "store/settings.hpp"

namespace pelorix::sync {
namespace {

void sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw AppError(ErrorKind::Crypto, "libsodium 初始化失败");
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True when `s` is empty or only Unicode white space. Bytes that are not
// valid UTF-8 count as content.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!is_unicode_space(c)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> usable(std::optional<std::string> v) {
  if (v && is_blank(*v)) return std::nullopt;
  return v;
}

[[noreturn]] void refuse(const char* why) { throw AppError(ErrorKind::Forbidden, why); }

std::string new_origin() {
  sodium_ready();
  unsigned char bytes[4];
  randombytes_buf(bytes, sizeof bytes);
  char hex[9];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, 8);
}

// Returns the usable stored value of `key`, or stores make() and returns it.
// Read and write share one immediate transaction (the caller's, when it
// already has one open).
template <class Make>
std::string ensure_setting(store::Connection& conn, std::string_view key, Make make) {
  std::optional<store::Transaction> tx;
  if (!conn.in_transaction()) tx.emplace(conn, store::TxMode::Immediate);
  if (auto v = usable(store::store_get_setting(conn, key))) return *v;
  std::string fresh = make();
  store::store_put_setting(conn, key, fresh);
  if (tx) tx->commit();
  return fresh;
}

}  // namespace

std::string sync_new_token() {
  sodium_ready();
  SecretBuffer raw(32);
  randombytes_buf(raw.data(), raw.size());
  return base64_encode(std::span<const std::uint8_t>(raw.data(), raw.size()), kBase64UrlUnpadded);
}

std::string sync_ensure_token(store::Connection& conn) { return ensure_setting(conn, kSyncTokenKey, sync_new_token); }

std::string sync_rotate_token(store::Connection& conn) {
  std::string token = sync_new_token();
  store::store_put_setting(conn, kSyncTokenKey, token);
  return token;
}

std::string sync_origin_id(store::Connection& conn) { return ensure_setting(conn, kSyncOriginKey, new_origin); }

void check_sync_token(const std::optional<std::string>& stored, std::string_view presented) {
  if (!stored || is_blank(*stored)) refuse("服务端尚未生成同步令牌");
  if (presented.empty()) refuse("缺少同步令牌");
  if (presented.size() != stored->size()) refuse("同步令牌不正确");
  if (sodium_memcmp(presented.data(), stored->data(), presented.size()) != 0) refuse("同步令牌不正确");
}

void check_sync_token(store::Connection& conn, std::string_view presented) {
  auto stored = store::store_get_setting(conn, kSyncTokenKey);
  check_sync_token(stored, presented);
}

std::string_view sync_token_from_header(std::optional<std::string_view> header) {
  if (!header) return {};
  for (char ch : *header) {
    auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  return *header;
}

awaitable<std::string> sync_ensure_token(store::StorePool pool) {
  co_return co_await pool.run([](store::Connection& c) { return sync_ensure_token(c); });
}

awaitable<std::string> sync_rotate_token(store::StorePool pool) {
  co_return co_await pool.run([](store::Connection& c) { return sync_rotate_token(c); });
}

awaitable<std::string> sync_origin_id(store::StorePool pool) {
  co_return co_await pool.run([](store::Connection& c) { return sync_origin_id(c); });
}

awaitable<void> check_sync_token(store::StorePool pool, std::string presented) {
  co_await pool.run([&](store::Connection& c) { check_sync_token(c, presented); });
}

}  // namespace pelorix::sync

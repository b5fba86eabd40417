/*
 * Brings the vault up from its stored settings and then applies the root key. Mode, auto-lock time
 * and salt are read one by one, each falling back to a default, before the Vault is built. A vault
 * left NotInit by loading is initialised with the root key, and one in another mode goes to
 * vault_unlock.
 */
#include "vault/vault_start.hpp"

#include <charconv>

#include "base/error.hpp"
#include "base/log.hpp"
#include "store/settings.hpp"
#include "base/base64.hpp"
#include "vault/master_password.hpp"
#include "vault/os_protected.hpp"
#include "vault/vault_settings.hpp"

namespace pelorix::vault {
namespace {

VaultMode read_mode(const std::optional<std::string>& text) {
  if (!text || text->empty()) return VaultMode::NotInit;
  if (*text == "dpapi") return VaultMode::Dpapi;
  if (*text == "master") return VaultMode::Master;
  log_warn("vault", "凭据库模式无法识别，本次按「未初始化」处理", {{"value", *text}});
  return VaultMode::NotInit;
}

std::optional<std::vector<std::uint8_t>> read_salt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return base64_decode(*text);
  } catch (const Base64Error& e) {
    log_warn("vault", "salt 解码失败，按无盐处理", {{"error", e.text}});
    return std::nullopt;
  }
}

}  // namespace

// A failed read and a missing setting look the same to the caller. Key and label are taken by
// value so they live in the coroutine frame across the suspension.
awaitable<std::optional<std::string>> vault_read_setting_or_default(const store::StorePool& pool, std::string key,
                                                                    std::string label) {
  try {
    co_return co_await pool.run([&](store::Connection& c) { return store::store_get_setting(c, key); });
  } catch (const AppError& e) {
    log_warn("vault", "读取" + label + "失败，按缺省处理", {{"setting", key}, {"error", e.display()}});
  }
  co_return std::nullopt;
}

std::optional<std::uint64_t> parse_autolock_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Requires a digit after the optional plus, so "+", "++5" and "+-5" are all refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects overflow and trailing text: "12x" stops at the x, before the end, while "+12" gives
  // 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

awaitable<std::shared_ptr<Vault>> vault_load(store::StorePool pool) {
  auto mode = read_mode(co_await vault_read_setting_or_default(pool, kModeKey, "凭据库模式"));
  auto autolock_text = co_await vault_read_setting_or_default(pool, kAutolockKey, "自动锁时长");
  auto autolock = autolock_text ? parse_autolock_ms(*autolock_text) : std::nullopt;
  auto salt = read_salt(co_await vault_read_setting_or_default(pool, kSaltKey, "主密码盐"));

  // Built last because the reads above still use the pool that is moved here.
  auto vault = std::make_shared<Vault>(std::move(pool), mode, std::move(salt), autolock.value_or(kDefaultAutolockMs));
  if (mode == VaultMode::Dpapi) {
    std::optional<AppError> failure;
    try {
      co_await vault_os_obtain_dek(*vault);
    } catch (const AppError& e) {
      failure = e;
    }
    if (failure) {
      log_warn("vault", "凭据库自动解锁失败，本次按「未初始化」处理（可到设置页重新初始化）",
               {{"error", failure->display()}});
      // Changes memory only: the stored mode stays "dpapi" and the next start tries again. It also
      // lets vault_apply_root_key take the initialising path in this start.
      vault->set_mode(VaultMode::NotInit);
    }
  }
  co_return vault;
}

awaitable<void> vault_apply_root_key(Vault& vault, const SecretBuffer* root_key) {
  if (!root_key || root_key->empty()) {
    log_warn("boot", "未提供凭据库根密钥（--master-key / PELORIX_MASTER_KEY）：凭据库保持未初始化，密码类资产的同步会失败");
    co_return;
  }
  // Applies to unlocking as well, although vault_unlock itself has no length check.
  if (root_key->size() < 8) {
    log_error("boot", "根密钥少于 8 位，拒绝使用（凭据库保持未初始化）", {{"len", root_key->size()}});
    co_return;
  }
  // Read beforehand because vault_init_master changes the mode, and the closing log line reports
  // which path was taken.
  const bool initialize = !vault_get_status(vault).initialized;
  std::optional<AppError> failure;
  try {
    if (initialize) {
      co_await vault_init_master(vault, *root_key);
    } else {
      co_await vault_unlock(vault, *root_key);
    }
  } catch (const AppError& e) {
    failure = e;
  }
  if (failure) {
    log_error("boot", "凭据库根密钥未被接受", {{"error", failure->display()}});
  } else {
    log_info("boot", "凭据库已解锁（服务端为常开解锁态，公开部署请自行评估）", {{"initialized_now", initialize}});
  }
}

awaitable<std::shared_ptr<Vault>> vault_start(store::StorePool pool, const SecretBuffer* root_key) {
  auto vault = co_await vault_load(std::move(pool));
  co_await vault_apply_root_key(*vault, root_key);
  co_return vault;
}

}  // namespace pelorix::vault

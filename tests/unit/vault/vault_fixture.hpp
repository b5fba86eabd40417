// A vault on a fresh store in a temp directory, and a way to run the
// vault's coroutines to completion from a test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "vault/vault_start.hpp"

namespace pelorix::vault::testing {

// Runs one awaitable on a private io_context until it completes. The work
// guard keeps the context running while the awaitable waits on the
// blocking pool, which the context itself does not count as work.
template <class T>
T run(awaitable<T> a) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
          } else {
            result.emplace(co_await std::move(a));
          }
        } catch (...) {
          error = std::current_exception();
        }
        guard.reset();
      },
      asio::detached);
  io.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The AppError an awaitable ends with; a test failure when it succeeds.
template <class T>
AppError run_error(awaitable<T> a) {
  try {
    run(std::move(a));
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an AppError";
  return AppError(ErrorKind::Internal, "no error");
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelorix-vault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pool_.emplace(store::store_open_blocking(dir_ / "data.db"));
    reload();
  }
  void TearDown() override {
    vault_.reset();
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new Vault from what is stored, as at a restart.
  void reload(const SecretBuffer* root_key = nullptr) { vault_ = run(vault_start(*pool_, root_key)); }

  Vault& vault() { return *vault_; }
  store::StorePool& pool() { return *pool_; }

  std::optional<std::string> setting(const char* key) {
    return pool_->with([&](store::Connection& c) { return store::store_get_setting(c, key); });
  }
  void put_setting(const char* key, const std::string& value) {
    pool_->with([&](store::Connection& c) { store::store_put_setting(c, key, value); });
  }
  void exec(const std::string& sql) {
    pool_->with([&](store::Connection& c) { c.exec_script(sql); });
  }

 private:
  std::filesystem::path dir_;
  std::optional<store::StorePool> pool_;
  std::shared_ptr<Vault> vault_;
};

inline const SecretBuffer kPassword{std::string_view("correct horse")};
inline const SecretBuffer kOtherPassword{std::string_view("battery staple")};

}  // namespace pelorix::vault::testing

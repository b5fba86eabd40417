// The error record clients test codes against.
#include <set>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace pelorix {
namespace {

TEST(AppErrorTest, EveryKindHasItsOwnCodeAndBodiesCarryDetailOnlyForHostKeys) {
  // The set keeps views after each error is destroyed, so code() must refer to text that outlives
  // the error.
  std::set<std::string_view> codes;
  // Casting 0 to kErrorKindCount - 1 covers the enum only while its values run from zero without
  // gaps and the count matches. Two kinds sharing a code would leave the set one short.
  for (int i = 0; i < kErrorKindCount; ++i) {
    AppError e(static_cast<ErrorKind>(i), "x");
    codes.insert(e.code());
    if (e.kind() != ErrorKind::HostKeyPending) {
      EXPECT_FALSE(error_to_rpc_body(e).contains("detail")) << e.code();
    }
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kErrorKindCount));

  EXPECT_EQ(json_dump(error_to_rpc_body(AppError(ErrorKind::VaultLocked))),
            R"({"code":"vault_locked","message":"凭据库已锁定，请先解锁"})");
  EXPECT_EQ(AppError(ErrorKind::Migrate, "m").code(), "db_migrate");
  EXPECT_EQ(AppError(ErrorKind::Disconnected, "EOF").display(), "连接已断开，请停止操作并提示用户重新连接。(EOF)");
  // The carried text is never parsed as a format string.
  EXPECT_EQ(AppError(ErrorKind::NotFound, "{} {0}").display(), "未找到: {} {0}");

  auto hk = AppError::host_key_pending({"10.0.0.5", 2222, "ssh-ed25519", "SHA256:F"});
  EXPECT_EQ(hk.display(), "主机指纹待确认 10.0.0.5:2222 ssh-ed25519 SHA256:F");
  // The comparison is of exact text, so renaming a key, changing the alphabetical member order or
  // turning the port into a string fails here.
  EXPECT_EQ(json_dump(error_to_rpc_body(hk)),
            R"({"code":"host_key_pending","detail":{"fingerprint":"SHA256:F","host":"10.0.0.5","keyType":"ssh-ed25519","port":2222},"message":"主机指纹待确认 10.0.0.5:2222 ssh-ed25519 SHA256:F"})");
}

}  // namespace
}  // namespace pelorix

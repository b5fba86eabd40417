// `token` and `rotate-token`: print (or regenerate) the instance's sync
// token. Standard output carries only the token, so a shell command
// substitution captures exactly it.
#include <cstdio>
#include <iostream>

#include "bin/subcommands.hpp"
#include "base/error.hpp"
#include "store/store.hpp"
#include "sync/token.hpp"

namespace pelorix {
namespace {

constexpr const char* kSyncOnlyNote =
    "只做资产同步（只认 sync_digest / sync_export / sync_import 三条命令，没有浏览器界面，也没有 /rpc）：能读出全部资产与凭据明文，"
    "也能覆盖它们；对端写进来的私钥文件路径只原样存取，本机不会去读那些文件";
constexpr const char* kFullNote =
    "⚠️ 等价于本实例的完整控制权 —— 它调的是同一张命令表，能开终端、读文件、起容器、读凭据库。别贴到公开的地方；只想「放到公网上当同步中转」，请用 "
    "--sync-only 起服务";

}  // namespace

awaitable<int> token_run(TokenRun run) {
  std::string token;
  std::string failure;
  try {
    store::ensure_private_dir(run.data_dir);
    // Named locals, not temporaries, around each co_await (see runtime.hpp
    // on GCC 12 and co_await).
    std::filesystem::path db_path = run.data_dir / "data.db";
    auto pool = co_await store::store_open(db_path);
    std::exception_ptr failed;
    try {
      if (run.rotate) {
        token = co_await sync::sync_rotate_token(pool);
      } else {
        token = co_await sync::sync_ensure_token(pool);
      }
    } catch (const std::exception&) {
      failed = std::current_exception();
    }
    // The process ends without destructors: the pool is closed by hand.
    co_await store::store_close(pool);
    if (failed) std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "读取同步令牌失败: %s\n", failure.c_str());
    co_return 1;
  }
  std::cout << token << "\n" << std::flush;
  if (run.rotate) std::cerr << "已重新生成同步令牌 —— 旧令牌立即失效，正在用它的对端会连不上。\n";
  std::cerr << "数据目录: " << run.data_dir.string() << "\n权限说明: " << (run.sync_only ? kSyncOnlyNote : kFullNote)
            << "\n用法    : 对端填 `https://<本机地址>` 加这串令牌（请求头 X-Pelorix-Sync-Token）\n"
            << std::flush;
  co_return 0;
}

}  // namespace pelorix

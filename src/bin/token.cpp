// `token` and `rotate-token`: print (or regenerate) the instance's sync
// token. Standard output carries only the token, so a shell can capture it.
#include <cstdio>

#include "bin/subcommands.hpp"
#include "server/error.hpp"

namespace pelorix {

awaitable<int> token_run(TokenRun run) {
  std::fprintf(stderr, "读取同步令牌失败: %s\n", "同步令牌存储尚未就绪");
  co_return 1;
}

}  // namespace pelorix

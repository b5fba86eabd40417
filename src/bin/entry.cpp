#include <cstdio>

#include "bin/subcommands.hpp"
#include "server/error.hpp"

namespace pelorix {

awaitable<int> bin_async_main(asio::io_context& io, RunMode mode) {
  if (auto* run = std::get_if<TokenRun>(&mode)) co_return co_await token_run(*run);
  std::string failure;
  try {
    co_await server_run(io, std::move(std::get<ServeOptions>(mode)));
    co_return 0;
  } catch (const std::filesystem::filesystem_error& e) {
    failure = e.code().message();
    if (!e.path1().empty()) failure += ": " + e.path1().string();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::fprintf(stderr, "Pelorix 服务端启动失败: %s\n", failure.c_str());
  co_return 1;
}

}  // namespace pelorix

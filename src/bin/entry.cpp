#include <cstdio>

#include <boost/system/system_error.hpp>

#include "bin/subcommands.hpp"
#include "base/error.hpp"

namespace pelorix {

std::string failure_text(const std::exception& e) {
  // Library errors carry their source location in what(); the user needs
  // the system's own words, and the path when there is one.
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string text = fe->code().message();
    if (!fe->path1().empty()) text += ": " + fe->path1().string();
    return text;
  }
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

awaitable<int> bin_async_main(asio::io_context& io, RunMode mode) {
  if (auto* run = std::get_if<TokenRun>(&mode)) co_return co_await token_run(*run);
  if (auto* run = std::get_if<BackupRun>(&mode)) co_return co_await backup_run(*run);
  if (std::holds_alternative<CommandTableRun>(mode)) co_return command_table_run();
  std::string failure;
  try {
    co_await server_run(io, std::move(std::get<ServeOptions>(mode)));
    co_return 0;
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  std::fprintf(stderr, "Pelorix 服务端启动失败: %s\n", failure.c_str());
  co_return 1;
}

}  // namespace pelorix

// Test fixture: OpenSSH's sftp-server run on pipes in a temp directory,
// served as a ByteStream, plus a helper that runs a coroutine to its end on
// a small multi-threaded io_context.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/runtime.hpp"
#include "transport/sftp/byte_stream.hpp"

namespace pelorix::sftp::test {

// A temp directory tree: `root` holds `home`, the server's starting directory.
struct TempTree {
  TempTree();
  ~TempTree();
  std::filesystem::path root, home;
};

// One sftp-server child process; `stream` talks to it.
class SftpServerProcess {
 public:
  SftpServerProcess(asio::io_context& ioc, const std::filesystem::path& start_dir);
  ~SftpServerProcess();  // kills the child by pid and reaps it
  std::shared_ptr<ByteStream> stream;

 private:
  pid_t pid_ = -1;
};

// Runs `body` on `ioc` with three threads until it completes; rethrows its
// exception on the calling thread.
void run_async(asio::io_context& ioc, std::function<awaitable<void>()> body);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view data);

}  // namespace pelorix::sftp::test

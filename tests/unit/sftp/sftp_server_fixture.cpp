/*
 * Starts OpenSSH's sftp-server as a child process, speaks to it over two pipes wrapped as a
 * ByteStream, and runs test coroutines to their end. The starting directory, usually inside a temp
 * tree, must exist before the server is started. run_async returns when the io_context has no work
 * left; the destructors kill the server and delete the tree.
 */
#include "sftp/sftp_server_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace pelorix::sftp::test {
namespace {

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

class PipeStream : public ByteStream {
 public:
  PipeStream(asio::io_context& ioc, int to_child, int from_child) : out_(ioc, to_child), in_(ioc, from_child) {}

  awaitable<void> write(std::span<const std::uint8_t> bytes) override {
    co_await asio::async_write(out_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }

  awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await in_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    // End of file is an answer, not a failure: 0 tells the caller that the server has closed its
    // side.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }

  void close() override {
    boost::system::error_code ec;
    out_.close(ec);
    in_.close(ec);
  }

 private:
  asio::posix::stream_descriptor out_, in_;
};

}  // namespace

TempTree::TempTree() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelorix-sftp-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  home = root / "home";
  std::filesystem::create_directory(home);
}

TempTree::~TempTree() {
  std::error_code ec;
  // A test may have taken rights away from root; without them its entries could not be deleted.
  // The error code overloads keep the destructor from throwing.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root, ec);
}

SftpServerProcess::SftpServerProcess(asio::io_context& ioc, const std::filesystem::path& start_dir) {
  // Writing to a killed server must fail the write, not end the test run.
  signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original descriptors out of the child, which gets the dup2 copies on 0
  // and 1. If it inherited the write end of its own input, it would not see that input end.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::string dir = start_dir.string();
  std::vector<char*> argv{const_cast<char*>(kSftpServer), const_cast<char*>("-d"), dir.data(),
                          const_cast<char*>("-l"), const_cast<char*>("QUIET"), nullptr};
  int rc = posix_spawn(&pid_, kSftpServer, &fa, nullptr, argv.data(), environ);
  // The child's ends are closed in the parent next: while the parent held the write end of
  // from_child, a read would not report end of file after the server died.
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) throw std::runtime_error("cannot start sftp-server");
  stream = std::make_shared<PipeStream>(ioc, to_child[1], from_child[0]);
}

SftpServerProcess::~SftpServerProcess() {
  // A pid of 0 or -1 would make kill signal many processes. waitpid then collects the dead child,
  // so no zombie stays.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void run_async(asio::io_context& ioc, std::function<awaitable<void>()> body) {
  std::exception_ptr failure;
  // The exception is kept here, read after the joins and rethrown to the test on its own thread.
  asio::co_spawn(ioc, body(), [&](std::exception_ptr ep) { failure = ep; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  // A finished io_context returns from run() at once until restarted, so a second run_async would
  // do nothing.
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace pelorix::sftp::test

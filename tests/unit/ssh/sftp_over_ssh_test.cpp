// The remote file system of an SSH connection, through the "sftp"
// subsystem of a real sshd. The SFTP client itself is tested on pipes; this
// shows that the channel carries it: one session per connection, the home
// behind "~", backups, appends and a transfer larger than every window.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "connect_fixture.hpp"
#include "transport/remote_fs.hpp"

namespace pelorix::ssh::test {
namespace {

using namespace std::chrono_literals;

class SftpOverSshTest : public SshPeerTest {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    sh("chown " + std::string(kUser) + " " + dir_);
  }
  void TearDown() override { sh("rm -rf " + dir_); }

  // Runs `body` with a fresh connection on one io_context, then disconnects.
  void with_transport(std::function<awaitable<void>(SshTransport&)> body) {
    run_async<bool>([&]() -> awaitable<bool> {
      auto connecting = ssh_connect(params(), "s1", known_, shown_);  // not inside co_await (GCC 12)
      auto t = co_await std::move(connecting);
      co_await body(*t);
      co_await t->disconnect();
      co_return true;
    });
  }

  std::string dir_;
};

TEST_F(SftpOverSshTest, OneSessionServesEveryFileOperation) {
  std::string home = sh_out("getent passwd " + std::string(kUser) + " | cut -d: -f6");
  home.erase(home.find_last_not_of('\n') + 1);
  write_file(home + "/.pelorix-probe", "h");
  sh("chown " + std::string(kUser) + " " + home + "/.pelorix-probe");
  sh("mkdir " + dir_ + "/sub && ln -s " + dir_ + "/nowhere " + dir_ + "/dangling && chown -R " + kUser + " " + dir_);

  with_transport([&](SshTransport& t) -> awaitable<void> {
    auto a = co_await t.fs();
    auto b = co_await t.fs();

    // "~" is the remote home.
    auto homes = co_await a->list("~");
    bool found = false;
    for (const auto& e : homes) found |= e.name == ".pelorix-probe" && e.path == home + "/.pelorix-probe";
    EXPECT_TRUE(found);

    // Kinds come from the file-type bits: a link is no directory.
    const std::string file = dir_ + "/f.txt", slashed = dir_ + "/", dangling = dir_ + "/dangling";
    const std::string backup = file + ".pelorix-bak";
    co_await b->write(file, "one", false);
    auto entries = co_await b->list(slashed);
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& e : entries) kinds.emplace_back(e.name, e.kind);
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{
                         {"sub", "dir"}, {"dangling", "symlink"}, {"f.txt", "file"}}));
    EXPECT_FALSE(co_await a->exists(dangling));

    // A write with backup keeps the old content beside the file.
    co_await a->write(file, "two", true);
    EXPECT_EQ(co_await b->read(file, 100), "two");
    EXPECT_EQ(co_await b->read(backup, 100), "one");

    // Appending streams go on from the end.
    auto w = co_await a->open_write(file, true);
    co_await w->write("3");
    co_await w->write("4");
    co_await w->finish();
    EXPECT_EQ(co_await a->size(file), 5u);
  });
  EXPECT_EQ(read_file(dir_ + "/f.txt"), "two34");
  ::unlink((home + "/.pelorix-probe").c_str());
}

TEST_F(SftpOverSshTest, LargeTransfersSurviveBothDirections) {
  std::string data(12u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = dir_ + "/big.bin";
  std::string back;
  with_transport([&](SshTransport& t) -> awaitable<void> {
    auto fs = co_await t.fs();
    auto w = co_await fs->open_write(path, false);
    for (std::size_t off = 0; off < data.size(); off += 256u << 10)
      co_await w->write(std::string_view(data).substr(off, 256u << 10));
    co_await w->finish();

    auto r = co_await fs->open_read(path);
    EXPECT_EQ(r->size(), data.size());
    std::string buf(256u << 10, '\0');
    for (;;) {
      auto n = co_await r->read(std::span<char>(buf.data(), buf.size()));
      if (n == 0) break;
      back.append(buf.data(), n);
    }
    // A command runs beside the open session.
    const std::string count = "wc -c < " + path;
    auto sum = co_await t.exec(count, 10s);
    EXPECT_EQ(sum.stdout_text, std::to_string(data.size()) + "\n");
  });
  EXPECT_TRUE(back == data) << back.size();
  EXPECT_TRUE(read_file(path) == data);
}

}  // namespace
}  // namespace pelorix::ssh::test

// SftpFs against OpenSSH's sftp-server on pipes, in a temp tree whose
// `home` is the server's starting directory (and so its "~").
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "failure_of.hpp"
#include "base/awaitable.hpp"
#include "base/error.hpp"
#include "sftp/fake_server.hpp"
#include "sftp/sftp_server_fixture.hpp"
#include "transport/sftp/entry.hpp"
#include "transport/sftp/sftp_fs.hpp"

namespace pelorix {
namespace {

using pelorix::test::failure_of;
namespace fs = std::filesystem;
using sftp::test::read_file;
using sftp::test::write_file;

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<std::string> names_of(const std::vector<RemoteFileEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

// Entries carry milliseconds, but SFTP version 3 sends whole seconds; the file's nanoseconds are
// left out so that both sides agree.
std::int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtime) * 1000;
}

// Binding creates the socket file, and closing the descriptor does not remove it, so the path
// stays behind as something that exists but cannot be opened.
void make_socket(const fs::path& p) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = p.string();
  // Strictly less leaves room for the closing NUL that the copy below includes. A failed ASSERT
  // returns from this helper, not from the calling test.
  ASSERT_LT(text.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// Gives each test its own temp tree and io_context. Tests prepare files in home directly, work on
// them through with_fs, and can check the disk again once the server is gone.
class SftpFsTest : public ::testing::Test {
 protected:
  // Runs `body` with an SftpFs on a fresh sftp-server started in `home`.
  void with_fs(std::function<awaitable<void>(SftpFs&)> body) {
    // Declared outside the coroutine, so the process lives until run_async has returned and is
    // killed after the last request.
    sftp::test::SftpServerProcess server(ioc, home);
    sftp::test::run_async(ioc, [&]() -> awaitable<void> {
      SftpFs fs(co_await sftp::SftpClient::open(server.stream));
      co_await body(fs);
    });
  }

  asio::io_context ioc;
  sftp::test::TempTree tree;
  // Must follow tree, whose directory it reads. Symlinks in the temp path are resolved because
  // tests compare it as text with paths the server reports.
  fs::path home = fs::canonical(tree.home);
};

TEST(SftpEntry, KindComesFromTheWholeFileTypeField) {
  struct Case {
    std::optional<std::uint32_t> perm;
    std::string_view kind;
    std::string mode;
  } cases[] = {
      {0120777, "symlink", "777"}, {040755, "dir", "755"},   {std::nullopt, "file", ""},
      {0100644, "file", "644"},    {0104755, "file", "4755"}, {0140755, "file", "755"},  // socket
      {060660, "file", "660"},     {020620, "file", "620"},   {010644, "file", "644"},   // block, char, fifo
  };
  // A socket (0140000) and a block device (060000) both contain the directory bit 040000, so
  // testing that bit alone would call them directories. mode_text drops the type but keeps setuid:
  // 0104755 gives "4755". Without permissions the kind is "file" and the mode is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(sftp::entry_kind(c.perm), c.kind) << std::oct << c.perm.value_or(0);
    EXPECT_EQ(sftp::mode_text(c.perm), c.mode);
  }
}

TEST_F(SftpFsTest, ListGivesSortedEntriesWithKindsModesAndOwners) {
  fs::create_directory(home / "d");
  for (const char* n : {"b", "A", "a"}) write_file(home / "d" / n, n);
  fs::create_directory(home / "d" / "dir2");
  fs::create_symlink("dir2", home / "d" / "link");
  make_socket(home / "d" / "sock");
  // Set after the content is written, since a write may clear the setuid bit.
  fs::permissions(home / "d" / "a", fs::perms(04755));
  // Directories come first, then everything else by name, with "A" before "a"; the link to dir2
  // sorts among the files.
  const std::vector<std::string> expected_order{"dir2", "A", "a", "b", "link", "sock"};
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    const std::string d = home.string() + "/d", d_slashed = d + "/";
    auto entries = co_await sfs.list(d);
    // A symlink to a directory and a socket are no directories.
    EXPECT_EQ(names_of(entries), expected_order);
    std::map<std::string, RemoteFileEntry> by_name;
    // Lookups by operator[] give an empty entry for a missing name, so the checks below fail
    // instead of crashing.
    for (auto& e : entries) by_name[e.name] = e;
    EXPECT_EQ(by_name["dir2"].kind, "dir");
    EXPECT_EQ(by_name["link"].kind, "symlink");
    EXPECT_EQ(by_name["sock"].kind, "file");
    EXPECT_EQ(by_name["a"].mode, "4755");
    EXPECT_EQ(by_name["a"].size, 1u);
    EXPECT_EQ(by_name["a"].path, home.string() + "/d/a");
    EXPECT_EQ(by_name["a"].owner, getpwuid(geteuid())->pw_name);
    EXPECT_EQ(by_name["a"].group, getgrgid(getegid())->gr_name);
    EXPECT_EQ(by_name["a"].mtime, mtime_ms(home / "d" / "a"));
    EXPECT_FALSE(by_name["a"].symlink_target);

    // The same directory with a trailing slash gives the same paths; the root gives one slash.
    auto slashed = co_await sfs.list(d_slashed);
    EXPECT_EQ(slashed[0].path, entries[0].path);
    for (auto& e : co_await sfs.list("/")) EXPECT_EQ(e.path, "/" + e.name);
  });
}

// "~" is the server's home (its starting directory here); a user name
// after the tilde is not interpreted; relative paths go to the server.
TEST_F(SftpFsTest, TildeAndRelativePathsResolve) {
  fs::create_directories(home / "a" / "b");
  write_file(home / "a" / "b" / "f", "x");
  // Outside the coroutine: GCC 12 cannot put an initializer array in its frame.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~", home.string()},         {"~/", home.string()}, {"~//a/b", home.string() + "/a/b"},
      {"~x", home.string() + "/x"}, {"/etc", "/etc"},      {"docs", "docs"},
      {"", ""},
  };
  const std::vector<std::string> just_b{"b"};
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    // A leading "~" is replaced by home and the slashes after it collapse: "~//a/b" and "~x"
    // become home + "/a/b" and home + "/x". Paths without a tilde, the empty one included, come
    // back unchanged.
    for (const auto& c : cases) EXPECT_EQ(co_await sfs.sftp_resolve_path(c.in), c.out) << c.in;
    EXPECT_EQ(names_of(co_await sfs.list("~")), names_of(co_await sfs.list("~/")));
    EXPECT_EQ(names_of(co_await sfs.list("a")), just_b);
    EXPECT_EQ((co_await sfs.list("~/a/b"))[0].path, home.string() + "/a/b/f");
  });
}

PELORIX_FRAME_ALLOCATOR_REPORT_OFF
TEST_F(SftpFsTest, ReadLimitAndHash) {
  write_file(home / "f", "hello");
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with 4, and the message
    // gives both numbers.
    EXPECT_EQ(co_await sfs.read("~/f", 5), "hello");
    auto over = co_await failure_of<AppError>(sfs.read("~/f", 4));
    EXPECT_EQ(over.kind(), ErrorKind::BadParam);
    EXPECT_EQ(over.text(), "文件超过读取上限（5 > 4 字节）");

    EXPECT_EQ(co_await sfs.hash("f", "md5"), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(co_await sfs.hash("f", "SHA256"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    auto failing = failure_of<AppError>(sfs.hash("f", "sha1"));
    auto bad = co_await std::move(failing);
    EXPECT_EQ(bad.kind(), ErrorKind::BadParam);
    EXPECT_EQ(bad.text(), "不支持的校验算法（md5/sha256）");
    // The file is read before the algorithm is looked at.
    auto missing = failure_of<AppError>(sfs.hash("missing", "sha1"));
    // rfind(prefix, 0) tries position 0 alone, so a result of 0 means the text starts with the
    // prefix.
    EXPECT_EQ((co_await std::move(missing)).text().rfind("stat 失败: ", 0), 0u);
  });
}
PELORIX_FRAME_ALLOCATOR_REPORT_ON

TEST_F(SftpFsTest, WriteWithBackupKeepsThePreviousContent) {
  write_file(home / "f", "old");
  // A backup left from before must give way to the content the next write replaces.
  write_file(home / "f.pelorix-bak", "older backup");
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    co_await sfs.write("~/f", "new", true);
    // Nothing exists at this path yet, so there is nothing to back up and no backup file may
    // appear.
    co_await sfs.write("~/fresh", "first", true);
    co_await sfs.write("~/plain", "p", false);
    co_await sfs.write("~/plain", "q", false);
  });
  EXPECT_EQ(read_file(home / "f"), "new");
  EXPECT_EQ(read_file(home / "f.pelorix-bak"), "old");
  EXPECT_EQ(read_file(home / "fresh"), "first");
  EXPECT_FALSE(fs::exists(home / "fresh.pelorix-bak"));
  EXPECT_EQ(read_file(home / "plain"), "q");
  EXPECT_FALSE(fs::exists(home / "plain.pelorix-bak"));
}

// A path that exists but cannot be opened for reading (a socket, which even
// root cannot open) fails the backup and leaves the target alone.
TEST_F(SftpFsTest, FailedBackupLeavesTheTargetUntouched) {
  make_socket(home / "s");
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    auto e = co_await failure_of<AppError>(sfs.write("~/s", "data", true));
    EXPECT_EQ(e.kind(), ErrorKind::Sftp);
    // The message names the resolved path, not the "~/s" that was passed.
    std::string prefix = "备份失败（打开原文件 " + home.string() + "/s）: ";
    EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
  });
  EXPECT_EQ(fs::status(home / "s").type(), fs::file_type::socket);
  EXPECT_FALSE(fs::exists(home / "s.pelorix-bak"));
}

PELORIX_FRAME_ALLOCATOR_REPORT_OFF
TEST_F(SftpFsTest, DirectoryAndMetadataOperations) {
  fs::create_directories(home / "full" / "x");
  write_file(home / "f", "12345");
  // The link itself exists but its target does not, and exists() follows links, so it reports
  // false.
  fs::create_symlink("nowhere", home / "dangling");
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    co_await sfs.mkdir("~/new");
    // These calls build on one another: the rename needs the new directory, and the calls after it
    // use the new name.
    co_await sfs.rename("~/f", "~/new/g");
    co_await sfs.chmod("~/new/g", 0600);
    EXPECT_EQ(co_await sfs.size("~/new/g"), 5u);
    EXPECT_TRUE(co_await sfs.exists("~/new/g"));
    EXPECT_FALSE(co_await sfs.exists("~/f"));
    EXPECT_FALSE(co_await sfs.exists("~/dangling"));
    co_await sfs.mkdir("~/empty");
    co_await sfs.remove("~/empty", true);
    co_await sfs.remove("~/new/g", false);
    // Removal is not recursive: a directory with something in it is refused and keeps its content.
    auto e = co_await failure_of<AppError>(sfs.remove("~/full", true));
    EXPECT_EQ(e.text().rfind("删除失败: ", 0), 0u) << e.text();
  });
  EXPECT_TRUE(fs::is_directory(home / "new"));
  EXPECT_FALSE(fs::exists(home / "new" / "g"));
  EXPECT_FALSE(fs::exists(home / "empty"));
  EXPECT_TRUE(fs::exists(home / "full" / "x"));
}
PELORIX_FRAME_ALLOCATOR_REPORT_ON

TEST_F(SftpFsTest, ChmodSetsTheModeUnchanged) {
  write_file(home / "f", "x");
  with_fs([&](SftpFs& sfs) -> awaitable<void> { co_await sfs.chmod("f", 04751); });
  // permissions() includes the setuid bit, so the check covers all four octal digits.
  EXPECT_EQ(static_cast<unsigned>(fs::status(home / "f").permissions()), 04751u);
}

// Each operation names what failed, followed by the server's own text.
TEST_F(SftpFsTest, FailuresCarryTheirOperationsPrefix) {
  // Used twice: reading it passes the stat and fails later, and mkdir fails because it exists.
  fs::create_directory(home / "dir");
  using Op = std::function<awaitable<void>(SftpFs&)>;
  struct Case {
    // The missing parent "no" makes the writes to "no/f" fail; appending reports a failed open,
    // the others a failed create. The directory read gets a 1 MiB limit so that the directory's
    // own size does not trip the limit first.
    const char* what;
    Op op;
    std::string prefix;
  } cases[] = {
      {"list", [](SftpFs& f) -> awaitable<void> { co_await f.list("nope"); }, "列目录失败: "},
      {"read", [](SftpFs& f) -> awaitable<void> { co_await f.read("nope", 10); }, "stat 失败: "},
      {"read dir", [](SftpFs& f) -> awaitable<void> { co_await f.read("dir", 1 << 20); }, "读取失败: "},
      {"write", [](SftpFs& f) -> awaitable<void> { co_await f.write("no/f", "x", false); }, "创建失败: "},
      {"mkdir", [](SftpFs& f) -> awaitable<void> { co_await f.mkdir("dir"); }, "mkdir 失败: "},
      {"rename", [](SftpFs& f) -> awaitable<void> { co_await f.rename("nope", "x"); }, "重命名失败: "},
      {"remove", [](SftpFs& f) -> awaitable<void> { co_await f.remove("nope", false); }, "删除失败: "},
      {"chmod", [](SftpFs& f) -> awaitable<void> { co_await f.chmod("nope", 0644); }, "chmod 失败: "},
      {"size", [](SftpFs& f) -> awaitable<void> { co_await f.size("nope"); }, "stat 失败: "},
      {"open_read", [](SftpFs& f) -> awaitable<void> { co_await f.open_read("nope"); }, "打开失败: "},
      {"open_write", [](SftpFs& f) -> awaitable<void> { co_await f.open_write("no/f", false); }, "创建失败: "},
      {"append", [](SftpFs& f) -> awaitable<void> { co_await f.open_write("no/f", true); }, "打开失败: "},
  };
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    for (auto& c : cases) {
      auto e = co_await failure_of<AppError>(c.op(sfs));
      EXPECT_EQ(e.kind(), ErrorKind::Sftp) << c.what;
      EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << c.what << ": " << e.text();
      EXPECT_GT(e.text().size(), c.prefix.size()) << c.what;
    }
  });
}

// The server ends the whole session on a path holding a NUL byte or on a
// packet past its limit: such requests fail alone, before anything is
// sent, and the session goes on.
TEST_F(SftpFsTest, PathsTheServerCannotTakeFailAloneBeforeBeingSent) {
  write_file(home / "f", "kept");
  using Op = std::function<awaitable<void>(SftpFs&, std::string)>;
  struct Case {
    const char* what;
    Op op;
  } ops[] = {
      {"list", [](SftpFs& f, std::string p) -> awaitable<void> { co_await f.list(p); }},
      {"read", [](SftpFs& f, std::string p) -> awaitable<void> { co_await f.read(p, 10); }},
      {"write", [](SftpFs& f, std::string p) -> awaitable<void> { co_await f.write(p, "x", true); }},
      {"rename to", [](SftpFs& f, std::string p) -> awaitable<void> { co_await f.rename("f", p); }},
      {"exists", [](SftpFs& f, std::string p) -> awaitable<void> { co_await f.exists(p); }},
      {"open_write", [](SftpFs& f, std::string p) -> awaitable<void> { co_await f.open_write(p, true); }},
  };
  // The length 6 keeps the NUL in the string. Cut at the NUL, the path would be "f", the file
  // whose content is checked at the end.
  const std::string nul = std::string("f\0.txt", 6);
  // OpenSSH's server takes messages up to 256 KiB (262,144 bytes), so a path of 300,000 does not
  // fit.
  const std::string long_path(300'000, 'a');
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    for (auto& c : ops) {
      auto e = co_await failure_of<AppError>(c.op(sfs, nul));
      EXPECT_EQ(e.kind(), ErrorKind::BadParam) << c.what;
      EXPECT_EQ(e.text(), "路径含有空字符") << c.what;
      if (std::string_view(c.what) == "exists") continue;  // a missing file, not an error
      auto big = co_await failure_of<AppError>(c.op(sfs, long_path));
      EXPECT_EQ(big.kind(), ErrorKind::Sftp) << c.what;
      EXPECT_NE(big.text().find("SFTP 请求过大"), std::string::npos) << c.what << ": " << big.text();
    }
    const bool long_exists = co_await sfs.exists(long_path);
    EXPECT_FALSE(long_exists);
    // Works on the same session as the failed calls, so it would fail if one of them had ended it.
    // The write and open_write cases ran against bad paths too, and neither may have changed f or
    // left another file.
    const std::string kept = co_await sfs.read("f", 10);
    EXPECT_EQ(kept, "kept");
    auto listed = co_await sfs.list(".");
    const std::vector<std::string> only_f{"f"};
    EXPECT_EQ(names_of(listed), only_f);
  });
}

// Several MiB through the streams in 256 KiB pieces, checked by hash, and
// appending keeps what was there.
TEST_F(SftpFsTest, StreamsTransferLargeFilesAndAppend) {
  // Makes 24 full pieces of 256 KiB and a last one of 12,345 bytes, so the end does not fall on a
  // piece boundary.
  std::string big(6 * 1024 * 1024 + 12345, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  write_file(home / "hundred", std::string(100, 'h'));
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    auto w = co_await sfs.open_write("~/big", false);
    for (std::size_t at = 0; at < big.size(); at += 256 * 1024) co_await w->write(std::string_view(big).substr(at, 256 * 1024));
    // Must come before the hash, which reads the file back from the server.
    co_await w->finish();
    EXPECT_EQ(co_await sfs.hash("~/big", "sha256"), hex_digest(HashAlgorithm::Sha256, big));

    auto r = co_await sfs.open_read("~/big");
    EXPECT_EQ(r->size(), big.size());
    FileDigest digest(HashAlgorithm::Sha256);
    std::vector<char> buf(256 * 1024);
    std::uint64_t total = 0;
    while (std::size_t n = co_await r->read(buf)) {
      digest.update(std::string_view(buf.data(), n));
      total += n;
    }
    EXPECT_EQ(total, big.size());
    EXPECT_EQ(digest.finish_hex(), hex_digest(HashAlgorithm::Sha256, big));

    auto a = co_await sfs.open_write("hundred", true);
    // Two pieces, so the second must land after the first: 100 + 10 + 10 bytes in the end.
    for (char digit : {'1', '2'}) {
      const std::string ten(10, digit);
      co_await a->write(ten);
    }
    co_await a->finish();
  });
  EXPECT_EQ(read_file(home / "hundred"), std::string(100, 'h') + std::string(10, '1') + std::string(10, '2'));
}

// A file that grows after it was measured is still read to its new end.
TEST_F(SftpFsTest, ReadGoesOnPastTheStatedSize) {
  write_file(home / "g", "start");
  with_fs([&](SftpFs& sfs) -> awaitable<void> {
    auto r = co_await sfs.open_read("g");
    // Rewrites the same file in place, so the open handle sees the 14 new bytes. They begin with
    // the old content, so it does not matter whether the start was fetched before or after this.
    write_file(home / "g", "start and more");
    std::string got;
    char buf[4];
    while (std::size_t n = co_await r->read(std::span(buf, sizeof buf))) got.append(buf, n);
    EXPECT_EQ(r->size(), 5u);
    EXPECT_EQ(got, "start and more");
  });
}

// FSTAT refused after a successful open: the reader still reads everything,
// it only reports a size of 0.
TEST(SftpFsFake, ReaderWithoutFstatStillReads) {
  asio::io_context ioc;
  std::string content(100'000, 'z');
  // Replies are cut to 40,000 bytes while the buffer below has room for 65,536, so a short reply
  // must not pass for the end. The responder refers to content, which is declared first and
  // outlives it.
  auto respond = sftp::test::one_file_server(content, 40'000);
  sftp::test::run_async(ioc, [&]() -> awaitable<void> {
    auto server = sftp::test::make_fake_server(ioc.get_executor(), respond);
    SftpFs sfs(co_await sftp::SftpClient::open(server));
    auto r = co_await sfs.open_read("/f");
    EXPECT_EQ(r->size(), 0u);
    std::vector<char> buf(64 * 1024);
    std::size_t total = 0;
    while (std::size_t n = co_await r->read(buf)) total += n;
    EXPECT_EQ(total, content.size());
  });
}

TEST(SftpFsFake, OperationFailsWithTheClientTimeoutInItsMessage) {
  asio::io_context ioc;
  sftp::test::run_async(ioc, [&]() -> awaitable<void> {
    auto quiet = sftp::test::make_fake_server(ioc.get_executor(), [](sftp::PacketType t, std::uint32_t, auto&) {
      // INIT is answered so that open() succeeds; the empty string for the rest means silence
      // until the client times out.
      return t == sftp::PacketType::Init ? sftp::test::version_reply() : std::string();
    });
    const sftp::SftpOptions brief{std::chrono::milliseconds(200)};
    SftpFs sfs(co_await sftp::SftpClient::open(quiet, brief));
    // An absolute path needs no home lookup, so the request that times out is the mkdir itself.
    auto e = co_await failure_of<AppError>(sfs.mkdir("/x"));
    EXPECT_EQ(e.kind(), ErrorKind::Sftp);
    EXPECT_EQ(e.text(), "mkdir 失败: SFTP 请求超时（200ms）");
    // The "~" has to be resolved first, and that request times out before any listing starts.
    auto home = co_await failure_of<AppError>(sfs.list("~"));
    EXPECT_EQ(home.text(), "无法确定远端家目录: SFTP 请求超时（200ms）");
  });
}

}  // namespace
}  // namespace pelorix

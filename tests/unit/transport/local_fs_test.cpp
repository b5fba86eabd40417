// LocalFs on a temporary directory: listings, whole-file reads and writes,
// the tree operations, digests, streams and tilde paths.
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "transport/local_env.hpp"
#include "transport/local_fs.hpp"

namespace pelorix {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_file;
using test::run_async;
using test::write_file;

// Exercises LocalFs on real files, with run_async driving each coroutine to its result and
// error_of catching the error a failing call throws. GoogleTest builds a new fixture for each
// test, so the directory and the LocalFs are not shared between tests. Most tests prepare files
// with plain filesystem calls and then check what LocalFs reports, or change files through LocalFs
// and check the disk. Tilde expansion is tested twice: as a function with a given home, and
// through LocalFs with HOME set.
class LocalFsTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_ / name; }
  test::TempDir dir_;
  LocalFs lfs_;
};

// Directories come first, and within each group names compare by byte, so A (0x41) precedes a
// (0x61). The link ln sorts among the files even though it points to a directory.
TEST_F(LocalFsTest, ListsDirectoriesFirstThenByteOrder) {
  for (const char* f : {"b.txt", "A", "a"}) write_file(at(f), "12345");
  fs::create_directory(at("z"));
  fs::create_directory(at("B"));
  fs::create_directory_symlink(at("z"), at("ln"));  // a link to a directory is not a directory
  auto entries = run_async(lfs_.list(dir_.path().string()));

  std::vector<std::string> names, kinds;
  for (const auto& e : entries) {
    names.push_back(e.name);
    kinds.push_back(e.kind);
    // The listing leaves mode, owner, group and link target unfilled, even for the symlink.
    EXPECT_EQ(e.path, at(e.name));
    EXPECT_EQ(e.mode, "");
    EXPECT_FALSE(e.owner || e.group || e.symlink_target);
    EXPECT_GT(e.mtime, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "z", "A", "a", "b.txt", "ln"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"dir", "dir", "file", "file", "file", "symlink"}));
  EXPECT_EQ(entries[2].size, 5u);
  // A symlink's size is the length of its target text, here the full path of z.
  EXPECT_EQ(entries[5].size, at("z").size());  // the link's own length

  auto err = error_of([&] { run_async(lfs_.list(at("missing"))); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

// Keys come out in alphabetical order, absent optionals are written as null rather than left out,
// and a negative mtime is kept.
TEST_F(LocalFsTest, EntryWireForm) {
  RemoteFileEntry e{"a", "/x/a", "file", 3, "", std::nullopt, "wheel", -5, std::nullopt};
  EXPECT_EQ(json_dump(to_json(e)),
            R"({"group":"wheel","kind":"file","mode":"","mtime":-5,"name":"a","owner":null,"path":"/x/a","size":3,"symlinkTarget":null})");
}

// The limit is inclusive: ten bytes pass with a limit of 10. With 9 the whole read fails instead
// of returning a shortened text.
TEST_F(LocalFsTest, ReadIsBoundedByItsLimit) {
  write_file(at("ten"), "0123456789");
  EXPECT_EQ(run_async(lfs_.read(at("ten"), 10)), "0123456789");
  auto err = error_of([&] { run_async(lfs_.read(at("ten"), 9)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::BadParam);
  EXPECT_EQ(err->text(), "文件超过读取上限（10 > 9 字节）");
  // A file whose metadata says 0 bytes is still held to the limit.
  err = error_of([&] { run_async(lfs_.read("/proc/self/status", 10)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::BadParam);
}

// Only one backup generation exists: writing three replaces the saved one with two. A write
// without backup leaves the old backup alone, so it still holds two although the file last held
// three.
TEST_F(LocalFsTest, WriteWithBackupKeepsThePreviousContent) {
  run_async(lfs_.write(at("f"), "one", true));
  EXPECT_EQ(read_file(at("f")), "one");
  EXPECT_FALSE(fs::exists(at("f.pelorix-bak")));  // nothing to back up yet
  run_async(lfs_.write(at("f"), "two", true));
  run_async(lfs_.write(at("f"), "three", true));
  EXPECT_EQ(read_file(at("f")), "three");
  EXPECT_EQ(read_file(at("f.pelorix-bak")), "two");
  run_async(lfs_.write(at("f"), "x", false));
  EXPECT_EQ(read_file(at("f.pelorix-bak")), "two");
}

TEST_F(LocalFsTest, TreeOperations) {
  // Missing parents p and p/q are created along the way.
  run_async(lfs_.mkdir(at("p/q/r")));
  run_async(lfs_.mkdir(at("p/q/r")));  // existing is fine
  write_file(at("p/q/r/file"), "data");
  run_async(lfs_.rename(at("p/q/r/file"), at("p/moved")));
  EXPECT_EQ(read_file(at("p/moved")), "data");

  run_async(lfs_.chmod(at("p/moved"), 0600));
  struct stat st{};
  ASSERT_EQ(::stat(at("p/moved").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // p still holds moved and q, so a remove that is not recursive must fail.
  auto err = error_of([&] { run_async(lfs_.remove(at("p"), false)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
  run_async(lfs_.remove(at("p/moved"), false));
  EXPECT_FALSE(fs::exists(at("p/moved")));
  run_async(lfs_.remove(at("p"), true));
  EXPECT_FALSE(fs::exists(at("p")));
  // Removing a missing path is an error even when recursive, unlike std::filesystem::remove_all,
  // which just returns 0.
  err = error_of([&] { run_async(lfs_.remove(at("p"), true)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

TEST_F(LocalFsTest, HashNamesAndOrderOfChecks) {
  write_file(at("empty"), "");
  write_file(at("abc"), "abc");
  struct Case {
    std::string file, algorithm, digest;
  };
  // Algorithm names are matched in any letter case, and digests are lowercase hex.
  const Case cases[] = {
      {"empty", "SHA256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"empty", "md5", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "Md5", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_async(lfs_.hash(at(c.file), c.algorithm)), c.digest) << c.algorithm;

  auto err = error_of([&] { run_async(lfs_.hash(at("abc"), "sha1")); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::BadParam);
  EXPECT_EQ(err->text(), "不支持的校验算法（md5/sha256）");
  err = error_of([&] { run_async(lfs_.hash(at("missing"), "sha1")); });  // the file is looked at first
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

TEST_F(LocalFsTest, ExistsAndSizeFollowLinks) {
  write_file(at("f"), "12345");
  fs::create_symlink(at("f"), at("link"));
  fs::create_symlink(at("gone"), at("dangling"));
  struct Case {
    std::string path;
    bool exists;
  };
  // A path below a regular file cannot be resolved, yet it answers false rather than raising an
  // error.
  const Case cases[] = {{at("f"), true}, {at("link"), true}, {at("dangling"), false},
                        {at("missing"), false}, {at("f/under-a-file"), false}};
  for (const auto& c : cases) EXPECT_EQ(run_async(lfs_.exists(c.path)), c.exists) << c.path;
  // Gives the target's five bytes, whereas list reports the length of the link itself.
  EXPECT_EQ(run_async(lfs_.size(at("link"))), 5u);
  auto err = error_of([&] { run_async(lfs_.size(at("missing"))); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

TEST_F(LocalFsTest, StreamsReadAndAppend) {
  write_file(at("f"), std::string(100, 'a'));
  // The closure is a temporary and the coroutine uses its captures, so run_async must finish the
  // coroutine before this statement ends.
  run_async([&]() -> awaitable<void> {
    const std::string f = at("f"), created = at("created");
    auto w = co_await lfs_.open_write(f, true);
    for (char c : {'b', 'c'}) {
      const std::string ten(10, c);
      co_await w->write(ten);
    }
    co_await w->finish();

    auto r = co_await lfs_.open_read(f);
    // 100 original bytes plus two appended runs of ten.
    EXPECT_EQ(r->size(), 120u);
    std::string got;
    // A 7-byte buffer forces many reads, and as 120 is not a multiple of 7, at least one comes
    // back short. A read of 0 bytes ends the loop.
    std::array<char, 7> buf;
    while (std::size_t n = co_await r->read(buf)) got.append(buf.data(), n);
    EXPECT_EQ(got, std::string(100, 'a') + std::string(10, 'b') + std::string(10, 'c'));

    auto t = co_await lfs_.open_write(f, false);  // truncates
    co_await t->write("new");
    co_await t->finish();
    // The stream is dropped without a write or finish; opening alone must create the file.
    co_await lfs_.open_write(created, false);
  }());
  EXPECT_EQ(read_file(at("f")), "new");
  EXPECT_TRUE(fs::exists(at("created")));
}

// Nobody holds the other end of the FIFO: each call ends at once instead
// of waiting for a process that may never come.
TEST_F(LocalFsTest, FifoWithNobodyAtTheOtherEndNeverHoldsTheCall) {
  // A blocking open of a FIFO waits for its other end. A non-blocking open for reading succeeds
  // and sees end of file, while one for writing fails with ENXIO, which fits the results expected
  // below.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(run_async(lfs_.read(at("fifo"), 1024)), "");
  {
    // The block closes this reader before the write calls; a read end still open would let their
    // opens succeed.
    auto reader = run_async(lfs_.open_read(at("fifo")));
    std::array<char, 16> buf;
    EXPECT_EQ(run_async(reader->read(buf)), 0u);
  }
  // The unary plus turns each lambda into a plain function pointer, giving both list elements the
  // same type.
  for (auto* call : {+[](LocalFs& f, const std::string& p) { run_async(f.write(p, "x", false)); },
                     +[](LocalFs& f, const std::string& p) { run_async(f.open_write(p, true)); }}) {
    auto err = error_of([&] { call(lfs_, at("fifo")); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ErrorKind::Io);
  }
}

TEST(LocalTilde, ExpandsOnlyTheUsersOwnHome) {
  const std::optional<std::string> home = "/home/u";
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string expanded;
  };
  // The whole run of separators after the tilde is dropped, slashes and backslashes alike, so
  // "~//\\x" becomes /home/u/x and "~/" gets no trailing slash. With no home known the path stays
  // as it is.
  const Case cases[] = {
      {"~", home, "/home/u"},           {"~/", home, "/home/u"},        {"~/docs/a", home, "/home/u/docs/a"},
      {"~\\docs", home, "/home/u/docs"}, {"~//\\x", home, "/home/u/x"},  {"~user/x", home, "~user/x"},
      {"a/~", home, "a/~"},             {"~/x", std::nullopt, "~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.path, c.home), c.expanded) << c.path;
}

TEST_F(LocalFsTest, PathsAreTildeExpanded) {
  // lfs_ already exists when HOME changes, so the home must not be fixed at construction.
  test::ScopedEnv home("HOME", dir_.path().string());
  fs::create_directory(at("sub"));
  write_file(at("sub/inner"), "x");
  auto listed = run_async(lfs_.list("~/sub"));
  ASSERT_EQ(listed.size(), 1u);
  // Entries carry the expanded path, not the tilde form that was passed in.
  EXPECT_EQ(listed[0].path, at("sub/inner"));
  EXPECT_EQ(run_async(lfs_.list("~")).size(), 1u);
  EXPECT_EQ(run_async(lfs_.read("~/sub/inner", 10)), "x");
}

}  // namespace
}  // namespace pelorix

// The staging store's names and its file work: what a client's name becomes,
// which ids reach the file system, and that lookups, removals and the sweep
// stay inside the staging area whatever links an item holds, and that only
// a missing item reads as gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/blob_names.hpp"
#include "server/blob_store.hpp"

namespace pelorix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The count is in repetitions, not bytes: repeat("报", 85) is 255 bytes, since each 报 takes three
// in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Two limits apply and the tighter one wins: 120 characters or 255 bytes. 119 x and one 报 reach
// 120 characters at 122 bytes, while 报 alone stops at 85 characters. A name with nothing left
// after trimming becomes "blob".
TEST(BlobNames, SanitisedNameKeepsTheLastComponentWithinLimits) {
  struct Case {
    // A std::string holds the input with a NUL inside; its row passes the length 5, or the text
    // would end after "a".
    std::string name, want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"...", "blob"},
      {"dir/", "blob"},
      {"", "blob"},
      {" .env ", "env"},
      {"..hidden.", "hidden."},
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},  // U+3000 is trimmed like a space
      {std::string("a\0b\x01\x7F", 5), "a_b__"},
      {"a\xC2\x80z", "a_z"},  // U+0080, a C1 control
      {repeat("x", 200), repeat("x", 120)},
      {repeat("x", 119) + "报报", repeat("x", 119) + "报"},
      // 120 CJK characters would be 360 bytes: cut at 255 on a boundary.
      {repeat("报", 200), repeat("报", 85)},
      // 253 bytes: the next character would end past 255.
      {repeat("a", 10) + repeat("报", 110), repeat("a", 10) + repeat("报", 81)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_blob_name(c.name), c.want) << c.name;
}

// Length is counted in bytes and either case passes. The row ending in "/../" is 26 bytes long, so
// only the character check can refuse it.
TEST(BlobNames, OnlyTwentySixAsciiLettersOrDigitsAreIds) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"01J0ABCDEFGHJKMNPQRSTVWXYZ", true},
      {"01j0abcdefghjkmnpqrstvwxyz", true},
      {"01J0ABCDEFGHJKMNPQRSTVWXY", false},
      {"01J0ABCDEFGHJKMNPQRSTVWXYZ0", false},
      {"01J0ABCDEFGHJKMNPQRSTVWX-Z", false},
      {"01J0ABCDEFGHJKMNPQRSTVWXé", false},  // 26 bytes, 25 characters
      {"..", false},
      {"01J0ABCDEFGHJKMNPQRSTV/../", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_blob_id(c.id), c.valid) << c.id;
}

// The two quotes after UTF-8 enclose an empty language tag. Encoding works on UTF-8 bytes, so 报
// becomes the three escapes %E6%8A%A5.
TEST(BlobNames, ContentDispositionPercentEncodesEveryOtherByte) {
  EXPECT_EQ(blob_content_disposition("a b.txt"), "attachment; filename*=UTF-8''a%20b.txt");
  EXPECT_EQ(blob_content_disposition("报告"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A");
  // The percent sign must be escaped too, or a literal one would be decoded as the start of an
  // escape.
  EXPECT_EQ(blob_content_disposition("A-._~z%\"';"), "attachment; filename*=UTF-8''A-._~z%25%22%27%3B");
}

// Gives each test a staging area at data_/blobs and, beside it, an outside_ directory whose
// keep.txt shows whether an operation followed a link out.
class BlobStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's directories.
    root_ = fs::temp_directory_path() / ("pelorix-blob-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    data_ = root_ / "data";
    outside_ = root_ / "outside";
    // Process ids get reused, so a run that died before TearDown may have left this directory
    // behind.
    fs::remove_all(root_);
    fs::create_directories(data_ / "blobs");
    fs::create_directories(outside_);
    write(outside_ / "keep.txt", "outside");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
  // Sets the time of a link itself, not of its target. Without AT_SYMLINK_NOFOLLOW the link would
  // keep its fresh time and the sweep test would not see an old link.
  static void set_mtime(const fs::path& p, Clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The nanosecond part matters: the sweep test has two entries that differ by a single
    // nanosecond. The first element is the access time, the second the modification time.
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // A set, because directory_iterator promises no order. Links are listed by their own names.
  std::set<std::string> staged() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(data_ / "blobs")) names.insert(e.path().filename().string());
    return names;
  }

  fs::path root_, data_, outside_;
};

// ELOOP counts as gone because that is what open reports for a symbolic link under O_NOFOLLOW.
// Running out of descriptors or memory can pass, hence 503; other errors give 500.
TEST(BlobStore, OnlyAnItemThatIsNotThereReadsAsGone) {
  struct Case {
    int error;
    unsigned status;
  } cases[] = {{ENOENT, 404}, {ENOTDIR, 404}, {ELOOP, 404}, {EMFILE, 503},
               {ENFILE, 503}, {ENOMEM, 503},  {EACCES, 500}, {EIO, 500}};
  for (const auto& c : cases) {
    const BlobReply reply = blob_open_failure(c.error);
    EXPECT_EQ(reply.status, c.status) << std::strerror(c.error);
    // The three 404 errors must share one text, so a reply does not tell a link from a missing
    // item.
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "暂存项不存在或已过期");
    }
  }
  EXPECT_EQ(blob_open_failure(EACCES).body, "暂存项不可读");
}

TEST_F(BlobStoreFiles, SweepRemovesOnlyItemDirectoriesOlderThanTwoHours) {
  // One reading of the clock serves both the entries and the sweep, so the boundary cases stay
  // exact however long the setup takes.
  const auto now = Clock::now();
  const auto age = [&](std::chrono::nanoseconds d) { return now - d; };
  struct Entry {
    std::string name;
    enum { Dir, File, Link } kind;
    Clock::time_point mtime;
  } entries[] = {
      {"EXPIRED", Entry::Dir, age(kBlobMaxAge + std::chrono::nanoseconds(1))},
      {"EXACTLY_TWO_HOURS", Entry::Dir, age(kBlobMaxAge)},
      {"FRESH", Entry::Dir, now},
      {"FUTURE", Entry::Dir, now + std::chrono::hours(3)},
      {"STRAY_FILE", Entry::File, age(std::chrono::hours(5))},
      {"LINK_TO_OUTSIDE", Entry::Link, age(std::chrono::hours(5))},
  };
  // The expired item holds a link out of the area: the link goes, its
  // target stays.
  fs::create_directory(data_ / "blobs" / "EXPIRED");
  // Made before the times are set, since adding an entry to EXPIRED renews its modification time.
  fs::create_directory_symlink(outside_, data_ / "blobs" / "EXPIRED" / "escape");
  for (const auto& e : entries) {
    fs::path p = data_ / "blobs" / e.name;
    // Does nothing for EXPIRED, which already exists with its link inside.
    if (e.kind == Entry::Dir) fs::create_directories(p);
    if (e.kind == Entry::File) write(p, "x");
    if (e.kind == Entry::Link) fs::create_directory_symlink(outside_, p);
    set_mtime(p, e.mtime);
  }

  // The limit is exclusive: an item aged exactly kBlobMaxAge stays, one a nanosecond older goes.
  // The stray file and the link are five hours old and stay because they are not directories.
  EXPECT_EQ(blob_sweep_pass(data_, now), 1u);
  EXPECT_EQ(staged(), (std::set<std::string>{"EXACTLY_TWO_HOURS", "FRESH", "FUTURE", "STRAY_FILE", "LINK_TO_OUTSIDE"}));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
  // The next pass finds nothing more to do.
  EXPECT_EQ(blob_sweep_pass(data_, now), 0u);
  fs::remove_all(data_ / "blobs");
  // A missing staging area counts as nothing to sweep, not as an error.
  EXPECT_EQ(blob_sweep_pass(data_, now), 0u);
}

// Covers a link in both places it can stand: as the item directory itself, and as the file inside
// a real item directory.
TEST_F(BlobStoreFiles, LinksInTheAreaAreNeitherReadNorFollowedOnDelete) {
  // Both ids are 26 letters and digits, so their form cannot be the reason for the 404.
  const std::string link_item = "01J0LINKEDITEM000000000000";
  const std::string link_file = "01J0LINKEDFILE000000000000";
  fs::create_directory_symlink(outside_, data_ / "blobs" / link_item);
  fs::create_directory(data_ / "blobs" / link_file);
  fs::create_symlink(outside_ / "keep.txt", data_ / "blobs" / link_file / "keep.txt");

  for (const auto& id : {link_item, link_file}) {
    auto opened = blob_download_open(data_, id);
    // Stops here on failure, because std::get would throw if the download had opened.
    ASSERT_TRUE(std::holds_alternative<BlobReply>(opened)) << id;
    EXPECT_EQ(std::get<BlobReply>(opened).status, 404u) << id;
  }
  // Deleting succeeds where reading does not: the link itself is removed and its target left
  // alone.
  EXPECT_EQ(blob_delete(data_, link_item).status, 204u);
  EXPECT_EQ(blob_delete(data_, link_file).status, 204u);
  EXPECT_TRUE(staged().empty());
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "keep.txt");
}

TEST_F(BlobStoreFiles, ItemsArePrivateToTheServerUser) {
  // With no mask, the modes checked below are the ones the store asks for; a strict mask could
  // hide modes that are too wide.
  mode_t old = umask(0);
  const std::string id = "01J0PRIVATEITEM00000000000";
  auto reply = blob_reserve(data_, id, "a.txt");
  // Restored before the first ASSERT, which may return early: the mask belongs to the whole
  // process and would leak into later tests.
  umask(old);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Exact equality, so the directory must be 0700 and the file 0600, with no bit for group or
  // others.
  EXPECT_EQ(fs::status(data_ / "blobs" / id).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_ / "blobs" / id / "a.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace pelorix

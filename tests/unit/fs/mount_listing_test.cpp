// What `mount_list` makes of the host's listing, and which mount arguments
// never reach sshfs.
#include <gtest/gtest.h>

#include <string>

#include "fs/mount.hpp"
#include "base/error.hpp"

namespace pelorix::mounts {
namespace {

// Turns each mount found in a listing into "[local|remote]" and joins them, so one comparison
// covers the number, the order and both fields. Mounts read from a listing carry no id, session or
// creation time, which is checked along the way. The remaining tests cover the JSON form of a
// mount record and the argument check that refuses bad values with a BadParam error.
std::string found(std::string_view listing) {
  std::string out;
  for (const auto& m : detect_sshfs_mounts(listing)) {
    EXPECT_EQ(m.id, "");
    EXPECT_EQ(m.session_id, std::nullopt);
    EXPECT_EQ(m.created_at, 0);
    out += "[" + m.local_point + "|" + m.remote + "]";
  }
  return out;
}

TEST(MountListing, ReadsLinuxMacAndDriveLines) {
  // A mount-table line needs fuse.sshfs, osxfuse or MacFUSE; plain "type fuse" is not enough. A
  // drive pair is a single letter with a colon followed by a word starting with two backslashes,
  // so "Z:" with one backslash and "ZZ:" are passed over. In the last case one line yields both
  // kinds, and the mount's remote is all the text before " on ".
  struct Case {
    const char* listing;
    const char* want;
  } cases[] = {
      {"", ""},
      {"nas:/srv on /mnt/a type fuse.sshfs (rw,nosuid,nodev)", "[/mnt/a|nas:/srv]"},
      {"nas:/srv on /Volumes/a (osxfuse, nodev, nosuid)", "[/Volumes/a|nas:/srv]"},
      {"nas:/srv on /Volumes/b (MacFUSE, nodev)\r\n", "[/Volumes/b|nas:/srv]"},
      {"u@h:/x on /mnt/with space type fuse.sshfs (rw)\nh:/ on /m type fuse.sshfs (ro)",
       "[/mnt/with space|u@h:/x][/m|h:/]"},
      // Three hyphens anywhere drop the line, sshfs or not.
      {"nas:/a---b on /mnt/a type fuse.sshfs (rw)", ""},
      {"   \n\t\n", ""},
      {"proc on /proc type proc (rw)\nnas:/srv on /mnt/a type fuse (rw)", ""},
      {"no mount table word here", ""},
      // A drive-mapping listing: header lines skipped, pairs read in order.
      {"New connections will be remembered.\n"
       "Status  Local  Remote\n"
       "----------------------\n"
       "OK  Z:  \\\\nas\\share  Y:  \\\\h\\d\n"
       "命令成功完成。",
       "[Z:|\\\\nas\\share][Y:|\\\\h\\d]"},
      {"Z: \\ X: \\\\h ZZ: \\\\h", "[X:|\\\\h]"},
      // Drive pairs come before the mount-table record of the same line.
      {"Z: \\\\s\\x on /v (osxfuse)", "[Z:|\\\\s\\x][/v|Z: \\\\s\\x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.listing), c.want) << c.listing;
}

TEST(MountListing, RecordHasEveryKey) {
  MountInfo made{"01J0", "/mnt/a", "h:/", std::string("S1"), 5};
  EXPECT_EQ(mount_info_to_json(made).dump(),
            R"({"createdAt":5,"id":"01J0","localPoint":"/mnt/a","remote":"h:/","sessionId":"S1"})");
  // A mount without a session keeps the key with null, so readers find the same five keys in both
  // forms. The keys come out in alphabetical order, not field order.
  EXPECT_EQ(mount_info_to_json(MountInfo{}).dump(),
            R"({"createdAt":0,"id":"","localPoint":"","remote":"","sessionId":null})");
}

TEST(MountArguments, EmptyOrOptionLikeValuesAreRefused) {
  struct Case {
    // These are std::string so that a value can contain a zero byte; the last case passes the
    // length 8 to keep the "b" after it.
    std::string remote, point;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {"h:/srv", "/mnt/a", nullptr},
      {"h:/srv", " ", nullptr},
      {"h:/srv", " -x", nullptr},
      {"", "/mnt/a", "挂载点与远端路径不能为空"},
      {"h:/srv", "", "挂载点与远端路径不能为空"},
      {"-oProxyCommand=touch /tmp/x", "/mnt/a", "挂载点与远端路径不能以 - 开头"},
      {"h:/srv", "-oProxyCommand=touch /tmp/x", "挂载点与远端路径不能以 - 开头"},
      {"h:/srv", std::string("/mnt/a\0b", 8), "路径含有空字符"},
  };
  for (const auto& c : cases) {
    try {
      check_mount_arguments(c.remote, c.point);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here. The
      // catch block covers the opposite mistake.
      EXPECT_EQ(c.refusal, nullptr) << c.remote << " " << c.point;
    } catch (const AppError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.display();
      EXPECT_EQ(e.kind(), ErrorKind::BadParam);
      EXPECT_NE(e.display().find(c.refusal), std::string::npos) << e.display();
    }
  }
}

}  // namespace
}  // namespace pelorix::mounts

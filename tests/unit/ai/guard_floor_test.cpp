// The hard floor on what bash will run: programs and targets spelled
// through expansions, paths spelled otherwise, targets that only the
// input decides, text a line hands to a shell, block devices, and the
// database wipes the tools refuse. Each of these is refused in silent
// mode; the near misses beside them are not.
#include <gtest/gtest.h>

#include <vector>

#include "ai/guard/guard.hpp"
#include "guard_expect.hpp"

namespace pelorix::ai {
namespace {

using namespace test;

// expect_verdict compares the reason as well as the level, so these strings must match the guard's
// own wording character for character; rewording a reason there fails the rows here.
constexpr const char* kRoot = "递归删除根/系统目录";
constexpr const char* kDd = "dd 直写块设备";
constexpr const char* kMkfs = "格式化文件系统";
constexpr const char* kOverwrite = "覆写块设备";
constexpr const char* kRedirect = "重定向覆写块设备";

// With Z empty, r${Z}m runs rm, so the row expects the reason of the delete itself. The arguments
// count too: $1 -rf /proc/x gets that same reason, while $(echo ls) /tmp only gets the unknown
// program one. When rm is plain but its option is substituted, the unknown target reason applies.
TEST(GuardFloor, ProgramNamesHoldingAnExpansion) {
  check_rows({
      {"r${Z}m -rf /proc/x V", hard(kRoot)},
      {"r\"$Z\"m -rf /proc/x", hard(kRoot)},
      {"${Z:-r}m -rf /proc/x", hard(kRoot)},
      {"r$(echo)m -rf /proc/x", hard(kRoot)},
      {"r`echo`m -rf /proc/x", hard(kRoot)},
      {"$1 -rf /proc/x", hard(kRoot)},
      {"sh -c 'r${Z}m -rf /proc/x'", hard(kRoot)},
      {"mk${Z}fs /dev/sdb", hard(kMkfs)},
      {"d${Z}d if=/dev/zero of=/dev/sda", hard(kDd)},
      {"rm${IFS}-rf${IFS}/proc/x", hard(kRoot)},
      {"rm -$(echo rf) /proc/x", hard(kUnknownTarget)},
      {"$(echo ls) /tmp", hard(kUnknownProgram)},
      {"${X}", hard(kUnknownProgram)},
  });
}

// Paths are judged after the cd steps and dots are resolved: /tmp, then .., then usr gives /usr. A
// known prefix does not settle a target, since X in "/tmp/$X" may hold ../etc. Unquoted $X can
// split into both -rf and a path, but quoted it stays one word, so that row is only confirmed. The
// loop's values are spelled in the line and therefore known.
TEST(GuardFloor, TargetsSpelledOtherwise) {
  check_rows({
      {"rm -rf /tmp/../proc/x", hard(kRoot)},
      {"rm -rf /./proc", hard(kRoot)},
      {"rm -rf //etc", hard(kRoot)},
      {"cd / && rm -rf proc/x", hard(kRoot)},
      {"cd /; rm -rf etc", hard(kRoot)},
      {"cd /tmp && cd .. && rm -rf usr", hard(kRoot)},
      {"rm -rf $(echo /proc/x)", hard(kUnknownTarget)},
      {"rm -rf /$Z/proc", hard(kUnknownTarget)},
      {"rm -rf \"/tmp/$X\"", hard(kUnknownTarget)},
      {"rm -rf ~nobody", hard(kUnknownTarget)},
      {"cd $D && rm -rf x", hard(kUnknownTarget)},
      {"rm $X", hard(kUnknownTarget)},
      // Near misses: a plain target outside the system directories.
      {"rm -rf /tmp/x", unknown()},
      {"cd /tmp && rm -rf x", unknown()},
      {"rm -rf ./build", unknown()},
      {"rm \"$X\"", unknown()},
      {"for f in a b; do rm -rf \"$f\"; done", unknown()},
  });
}

// Sets just the working directory; everything else in the context keeps its default.
GuardContext in(GuardPlace cwd) {
  GuardContext where;
  where.cwd = std::move(cwd);
  return where;
}

// The same relative word changes verdict with the start: ../etc from /srv is /etc, while app is
// /srv/app and only needs confirmation. With an unknown directory, a relative recursive delete is
// refused, but an absolute path is still judged by itself and a plain rm x is not raised to the
// floor.
TEST(GuardFloor, RelativeTargetsAgainstTheWorkingDirectory) {
  check_rows({{"rm -rf proc/x", hard(kRoot)}, {"rm -rf ./etc", hard(kRoot)}, {"dd if=/dev/zero of=dev/sda", hard(kDd)},
              {"rm -rf tmp/x", unknown()}},
             {}, in(GuardPlace::at("/")));
  check_rows({{"rm -rf ../etc", hard(kRoot)}, {"cd .. && rm -rf etc", hard(kRoot)}, {"rm -rf app", unknown()}},
             {}, in(GuardPlace::at("/srv")));
  check_rows({{"rm -rf x", hard(kUnknownTarget)}, {"find . -delete", hard(kUnknownInput)},
              {"rm -rf /tmp/x", unknown()}, {"rm x", unknown()}},
             {}, in(GuardPlace::unknown()));
}

// Echoed text is visible in the line, so xargs gets the ordinary delete reason. For find, the
// start path decides: /etc is refused, /tmp/b is not. The contents of list cannot be seen, so that
// row is refused as well.
TEST(GuardFloor, TargetsThatTheInputDecides) {
  check_rows({
      {"echo /proc/x | xargs rm -rf", hard(kRoot)},
      {"find /proc/x -exec rm -rf {} +", hard(kUnknownInput)},
      {"find /etc -delete", hard(kUnknownInput)},
      {"find / -name '*.log' | xargs rm -rf", hard(kUnknownInput)},
      {"cat list | xargs rm -rf", hard(kUnknownInput)},
      {"find /tmp/x -exec rm -rf {} +", unknown()},
      {"find /tmp/b -delete", unknown()},
  });
}

// The -c text "$X" is read as a command line whose program word is unknown, hence a different
// reason from text piped in or passed to eval.
TEST(GuardFloor, TextHandedToAShell) {
  check_rows({
      {"echo cm0gLXJmIC9wcm9jL3gK | base64 -d | sh", hard(kUnknownShellText)},
      {"printf '\\162\\155 -rf /proc/x' | sh", hard(kUnknownShellText)},
      {"echo $X | bash", hard(kUnknownShellText)},
      {"sh -c \"$X\"", hard(kUnknownProgram)},
      {"eval \"$(cat f)\"", hard(kUnknownShellText)},
      // Text the line spells itself is read like the line.
      {"echo 'rm -rf /etc' | sh", hard(kRoot)},
      {"echo ls | sh", unknown()},
      {"sh -c 'ls'", unknown()},
      {"bash script.sh", unknown()},
  });
}

// The device's role matters, not its mere presence: dd is refused for of= and cp for its last
// operand, while the same device as a source needs only confirmation.
TEST(GuardFloor, BlockDevicesInEverySpelling) {
  check_rows({
      {"mke2fs /dev/sdb1", hard(kMkfs)},
      {"mkswap /dev/sdb2", hard(kMkfs)},
      {"wipefs -a /dev/sdb", hard("擦除块设备")},
      {"blkdiscard /dev/nvme0n1", hard("擦除块设备")},
      {"dd if=/dev/zero of=//dev/sda", hard(kDd)},
      {"dd if=/dev/zero of=/./dev/sda", hard(kDd)},
      {"cd /dev && dd if=/dev/zero of=sda", hard(kDd)},
      {"cp x /dev/sdb", hard(kOverwrite)},
      {"tee /dev/sdb < x", hard(kOverwrite)},
      {"shred /dev/sda", hard(kOverwrite)},
      {"echo x > /dev/vda", hard(kRedirect)},
      {"echo > /dev/xvda", hard(kRedirect)},
      {"echo > /dev/mmcblk0", hard(kRedirect)},
      {"echo >//dev/sda", hard(kRedirect)},
      {"cat x > /dev/dm-0", hard(kRedirect)},
      {"cat x > /dev/md0", hard(kRedirect)},
      {"cat x > /dev/loop0", hard(kRedirect)},
      {"cat x > /dev/hda", hard(kRedirect)},
      {"sfdisk /dev/sda < layout", hard("改写块设备分区表")},
      // Reading a device, listing partitions and the harmless devices.
      {"dd if=/dev/sda of=/tmp/img", unknown()},
      {"cp /dev/sda /tmp/x", unknown()},
      {"parted -l", safe()},
      {"sfdisk -l", safe()},
      {"echo > /dev/null", safe()},
      {"shred -u /tmp/x", unknown()},
  });
}

// Option values must be skipped to find the Redis command: in -n 3 flushdb, 3 belongs to -n. The
// \n inside the SQL is a real newline that ends the -- comment, whereas \\G reaches the guard as a
// backslash and G.
TEST(GuardFloor, DatabaseWipesThroughTheShell) {
  check_rows({
      {"redis-cli flushall", hard("Redis 全库清空")},
      {"redis-cli -n 3 flushdb", hard("Redis 全库清空")},
      {"redis-cli -h db FLUSHALL ASYNC", hard("Redis 全库清空")},
      {"echo flushall | redis-cli", hard("Redis 全库清空")},
      {"mysql -e 'drop/**/database x'", hard("DROP DATABASE/SCHEMA")},
      {"mysql -e 'DROP DATABASE x\\G'", hard("DROP DATABASE/SCHEMA")},
      {"mysql -e 'drop -- c\ndatabase x'", hard("DROP DATABASE/SCHEMA")},
      {"mysql -e 'Drop  Schema x'", hard("DROP DATABASE/SCHEMA")},
      {"echo 'drop database x' | mysql", hard("DROP DATABASE/SCHEMA")},
      {"redis-cli get k", safe()},
      {"mysql -e 'drop table t'", confirm("db_write", "数据库写操作")},
  });
}

// The database tool reads SQL the same way.
TEST(GuardFloor, DropDatabaseInAnySpellingOfSql) {
  for (const char* sql : {"drop/**/database x", "DROP DATABASE x\\G", "drop -- c\ndatabase x", "Drop  Schema x",
                          "select 1; drop database x", "/* a */ DROP /* b */ DATABASE x", "drop#c\ndatabase x",
                          // A statement's text in quotes is SQL too.
                          "prepare s from 'drop database x'"}) {
    SCOPED_TRACE(sql);
    expect_verdict(guard_classify_sql(sql), hard("DROP DATABASE/SCHEMA"));
  }
  // Dropping a table stays below the floor, and its reason here differs from the one the shell
  // route gives for the same kind of statement.
  expect_verdict(guard_classify_sql("drop table x"), confirm("db_write", "DROP 语句"));
}

}  // namespace
}  // namespace pelorix::ai

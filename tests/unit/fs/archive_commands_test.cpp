// The archive command lines are what runs on a user's machine: every case
// here is an exact line, so a quoting or option slip shows up as a diff.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fs/archive_commands.hpp"
#include "base/error.hpp"
#include "transport/shell_quote.hpp"

using namespace pelorix;
using namespace pelorix::files;

namespace {

// Builds extract and compress command lines and compares them with exact text without running
// them; only the quoting beneath them is tried on a real shell. An archive's path is split into
// parent and name, the name's suffix picks the program and its flags, and parent plus stem give
// the destination. This prefix belongs to the zip lines alone: it ends the command with exit code
// 127 and a message when unzip is absent.
const std::string kUnzipCheck =
    "command -v unzip >/dev/null 2>&1 || { echo '远端没有 unzip，请先安装（如 apt install unzip）' >&2; exit 127; }; ";

// The expected destination is written out for each case, so dest_of is checked before its result
// goes into the command.
struct ExtractCase {
  std::string path;
  std::string dest;
  std::string line;
};

// Runs the archive command's own destination rule, as fs_extract does.
std::string dest_of(const std::string& path) {
  // The slash is added even when the parent already ends in one: "/backup.tar" splits into "/" and
  // "backup.tar", which gives "//backup". A bare name has the parent ".", which gives "./backup".
  auto [parent, name] = fs_parent_dir(path);
  return parent + "/" + fs_archive_stem(name);
}

}  // namespace

TEST(ArchiveCommands, ExtractLineAndDestinationFollowTheSuffixInAnyCase) {
  // The suffix is matched without regard to case but the path keeps its spelling. It selects z, j
  // or J for gzip, bzip2 or xz, and no letter for plain tar. A path starting with a dash gets "./"
  // in the command only, so for "-a/b.tar" the destination value stays "-a/b" while the line says
  // './-a/b'.
  const ExtractCase cases[] = {
      {"/data/backup.tar.gz", "/data/backup", "mkdir -p '/data/backup' && tar -xzf '/data/backup.tar.gz' -C '/data/backup'"},
      {"/d/a.TGZ", "/d/a", "mkdir -p '/d/a' && tar -xzf '/d/a.TGZ' -C '/d/a'"},
      {"/d/a.tar.bz2", "/d/a", "mkdir -p '/d/a' && tar -xjf '/d/a.tar.bz2' -C '/d/a'"},
      {"/d/a.tbz2", "/d/a", "mkdir -p '/d/a' && tar -xjf '/d/a.tbz2' -C '/d/a'"},
      {"/d/a.tbz", "/d/a", "mkdir -p '/d/a' && tar -xjf '/d/a.tbz' -C '/d/a'"},
      {"/d/a.tar.xz", "/d/a", "mkdir -p '/d/a' && tar -xJf '/d/a.tar.xz' -C '/d/a'"},
      {"/d/a.Txz", "/d/a", "mkdir -p '/d/a' && tar -xJf '/d/a.Txz' -C '/d/a'"},
      {"/d/a.tar", "/d/a", "mkdir -p '/d/a' && tar -xf '/d/a.tar' -C '/d/a'"},
      {"/data/Photos.ZIP", "/data/Photos",
       "mkdir -p '/data/Photos' && " + kUnzipCheck + "unzip -o '/data/Photos.ZIP' -d '/data/Photos'"},
      {"backup.tar", "./backup", "mkdir -p './backup' && tar -xf 'backup.tar' -C './backup'"},
      {"/backup.tar", "//backup", "mkdir -p '//backup' && tar -xf '/backup.tar' -C '//backup'"},
      {"/data/it's.tar", "/data/it's", "mkdir -p '/data/it'\\''s' && tar -xf '/data/it'\\''s.tar' -C '/data/it'\\''s'"},
      // A name that starts with "-" is still a file to every program.
      {"-v.zip", "./-v", "mkdir -p './-v' && " + kUnzipCheck + "unzip -o './-v.zip' -d './-v'"},
      {"-a/b.tar", "-a/b", "mkdir -p './-a/b' && tar -xf './-a/b.tar' -C './-a/b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string dest = dest_of(c.path);
    EXPECT_EQ(dest, c.dest);
    EXPECT_EQ(fs_extract_command(fs_parent_dir(c.path).second, c.path, dest), c.line);
  }
}

TEST(ArchiveCommands, UnsupportedNamesAreRefusedBeforeAnythingRuns) {
  // "tar" and "zip" are whole names without a dot, and "a.tar.gz.bak" has its known suffix in the
  // middle, so none of them counts as an archive.
  for (const char* name : {"notes.txt", "a.7z", "tar", "", "a.tar.gz.bak", "zip"}) {
    SCOPED_TRACE(name);
    try {
      fs_extract_command(name, name, "x");
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadParam);
      EXPECT_EQ(e.text(), "不支持的压缩格式（支持 .tar / .tar.gz / .tgz / .tar.bz2 / .tar.xz / .zip）");
    }
  }
}

TEST(ArchiveCommands, ParentDirAndStemSplitPaths) {
  // A slash at the end is dropped before the split, so "///" has nothing left and gives the same
  // result as no path. Only the last separator is removed, which leaves "a/" as the parent of
  // "a//b".
  const std::pair<std::string, std::pair<std::string, std::string>> splits[] = {
      {"/var/log/app/", {"/var/log", "app"}}, {"/var/log/app", {"/var/log", "app"}}, {"app", {".", "app"}},
      {"/app", {"/", "app"}},                 {"", {".", ""}},                       {"///", {".", ""}},
      {"a//b", {"a/", "b"}},
  };
  for (const auto& [path, want] : splits) EXPECT_EQ(fs_parent_dir(path), want) << path;
  EXPECT_EQ(fs_archive_stem("Photos.ZIP"), "Photos");
  // Both parts of the double suffix go at once; cutting only the last one would leave "a.Tar".
  EXPECT_EQ(fs_archive_stem("a.Tar.Gz"), "a");
  EXPECT_EQ(fs_archive_stem("readme"), "readme");
}

TEST(ArchiveCommands, PackLineStoresTheSourceUnderItsOwnName) {
  // With -C set to the parent, the archive stores "app" and not the path leading to it. The "./"
  // goes on whichever part starts with a dash: the name in the option-like cases, the parent for
  // "-d/x".
  const std::pair<std::string, std::string> cases[] = {
      {"/var/log/app/", "tar -czf '/tmp/p.tar.gz' -C '/var/log' 'app'"},
      {"/srv/it's a dir", "tar -czf '/tmp/p.tar.gz' -C '/srv' 'it'\\''s a dir'"},
      {"data", "tar -czf '/tmp/p.tar.gz' -C '.' 'data'"},
      // tar options as file names stay file names.
      {"/t/--checkpoint-action=exec=touch x", "tar -czf '/tmp/p.tar.gz' -C '/t' './--checkpoint-action=exec=touch x'"},
      {"/t/--use-compress-program=sh", "tar -czf '/tmp/p.tar.gz' -C '/t' './--use-compress-program=sh'"},
      {"-d/x", "tar -czf '/tmp/p.tar.gz' -C './-d' 'x'"},
  };
  for (const auto& [source, line] : cases) EXPECT_EQ(fs_compress_command(source, "/tmp/p.tar.gz"), line) << source;
}

// The quoting is checked against the shell itself: each value must come back
// from `sh -c 'printf %s WORD'` byte for byte, as one word.
TEST(ShellQuote, EveryValueIsOneLiteralWordToTheShell) {
  const std::string values[] = {"plain", "", "it's", "''", "a b\tc\nd", "$HOME `id` $(id)", "\"\\\"", "*?[a]", "-n", "é中"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // The value is quoted here, and the whole command is quoted again below, because popen hands
    // its string to a shell which then starts the inner sh. The brackets make an empty value
    // visible, and a value split in two would print two bracket pairs, since printf repeats its
    // format.
    const std::string cmd = "printf '[%s]' " + shell_quote(v);
    FILE* p = ::popen(("sh -c " + shell_quote(cmd)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    // Collects raw bytes until fread returns 0, so tabs and line breaks in a value come back
    // unchanged.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(out, "[" + v + "]");
  }
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

// Transfers over a local session: the resume rule, the event cadence and
// what a failed download leaves behind, against real files.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fs/transfer.hpp"
#include "base/error.hpp"
#include "base/event_names.hpp"
#include "base/hub_emitter.hpp"
#include "transport/local_transport.hpp"
#include "support/recording_emitter.hpp"
#include "transport/test_support.hpp"

using namespace pelorix;
using namespace pelorix::files;
using pelorix::test::read_file;
using pelorix::test::run_async;
using pelorix::test::TempDir;
using pelorix::test::write_file;

namespace {

using pelorix::test::RecordingEmitter;

// Sets up one local session, registered as "S1", with a recording emitter and a temporary
// directory, so both ends of a transfer are real files on this machine. Tests write a source and
// perhaps an older target, run the transfer to its end, then compare the returned size, the file
// contents and the progress events. Each case that needs a fresh event record makes its own
// LocalSession.
struct LocalSession {
  session::SessionRegistry reg;
  RecordingEmitter events;
  TempDir dir;
  LocalSession() {
    reg.sessions.put("S1", std::make_shared<session::Session>("S1", "local", AssetKind::Local, std::nullopt,
                                                              std::make_shared<LocalTransport>(), 1, 0));
  }
  std::uint64_t upload(const std::string& from, const std::string& to, bool resume) {
    return run_async(transfer_upload(reg, &events, "S1", from, to, resume));
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 23 bytes, which does not divide 1000: byte 1000 is 'l', not 'a'. A
  // copy that starts at the wrong offset therefore differs from the expected text.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

}  // namespace

TEST(Transfer, ResumeOfNoProperPrefixSendsTheWholeFileAgain) {
  const std::string content = pattern(5000);
  struct Case {
    const char* what;
    std::optional<std::string> remote_before;  // nullopt: no remote file
  };
  // Wrong bytes in each remote copy show whether it was appended to.
  const Case cases[] = {
      {"no remote file", std::nullopt},
      {"empty remote file", ""},
      {"as large", std::string(5000, 'Z')},
      {"larger", std::string(7000, 'Z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalSession s;
    write_file(s.dir / "src", content);
    if (c.remote_before) write_file(s.dir / "dst", *c.remote_before);
    EXPECT_EQ(s.upload(s.dir / "src", s.dir / "dst", true), 5000u);
    EXPECT_EQ(read_file(s.dir / "dst"), content);
    auto ev = s.events.events_named(kFsProgressEvent);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["transferred"], 5000);
    EXPECT_EQ(ev[0]["total"], 5000);
    EXPECT_EQ(ev[0]["done"], true);
  }
}

TEST(Transfer, ResumeReadsTheLocalFileFromTheRemoteSize) {
  LocalSession s;
  // A local file whose first 1000 bytes differ from the remote prefix: a
  // resumed copy keeps the remote prefix and appends only the rest.
  write_file(s.dir / "src", std::string(1000, 'L') + pattern(4000));
  // The remote size of 1000 becomes the starting offset in the local file, so only the 4000
  // pattern bytes are sent.
  write_file(s.dir / "dst", std::string(1000, 'R'));
  // The result is the full size of 5000 and includes the 1000 bytes that were already there.
  EXPECT_EQ(s.upload(s.dir / "src", s.dir / "dst", true), 5000u);
  // The R bytes stay because resuming goes by size alone and does not compare contents.
  EXPECT_EQ(read_file(s.dir / "dst"), std::string(1000, 'R') + pattern(4000));
  // Without resume the same remote file is rewritten whole.
  EXPECT_EQ(s.upload(s.dir / "src", s.dir / "dst", false), 5000u);
  EXPECT_EQ(read_file(s.dir / "dst"), std::string(1000, 'L') + pattern(4000));
}

TEST(Transfer, EmptyUploadCreatesTheFileAndSendsOneDoneEvent) {
  LocalSession s;
  write_file(s.dir / "src", "");
  // With no data to write, the old text disappears only if the target is truncated when it is
  // opened.
  write_file(s.dir / "dst", "old");
  EXPECT_EQ(s.upload(s.dir / "src", s.dir / "dst", false), 0u);
  EXPECT_EQ(read_file(s.dir / "dst"), "");
  auto ev = s.events.events_named(kFsProgressEvent);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["transferred"], 0);
  EXPECT_EQ(ev[0]["done"], true);
  EXPECT_EQ(ev[0]["taskId"].get<std::string>().size(), 26u);
}

TEST(Transfer, FailedDownloadsTouchNoLocalFileAndSendNoEvent) {
  LocalSession s;
  auto download = [&](std::string session_id, std::string remote, std::string local) {
    // error_of hands back the thrown error so that its kind can be checked, and the ASSERT after
    // each call stops the test if the download succeeded.
    return test::error_of([&] { run_async(transfer_download(s.reg, &s.events, session_id, remote, local)); });
  };
  const std::string local = s.dir / "out";
  auto err = download("S1", s.dir / "nope", local);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
  // The remote file has to be opened before the local one is created, or a missing source would
  // leave an empty "out" behind.
  EXPECT_FALSE(std::filesystem::exists(local));

  write_file(s.dir / "remote", "x");
  // The source exists this time, so the error comes from the local side: missing parent
  // directories are not created.
  err = download("S1", s.dir / "remote", s.dir / "no/such/dir/out");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
  // Covers both failed downloads above, since they share one emitter.
  EXPECT_TRUE(s.events.events_named(kFsProgressEvent).empty());

  err = download("", s.dir / "remote", local);
  ASSERT_TRUE(err);
  // Both paths are usable in this call, so the failure comes from the session lookup and has its
  // own kind instead of Io.
  EXPECT_EQ(err->kind(), ErrorKind::NotFound);
}

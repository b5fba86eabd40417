// SftpFs against a scripted server that lies: a file that never ends past
// the size its STAT gave, directories without end, names that are not
// names. Each call ends at its own limit, with the error that names it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/error.hpp"
#include "failure_of.hpp"
#include "sftp/fake_server.hpp"
#include "sftp/sftp_server_fixture.hpp"
#include "transport/sftp/sftp_fs.hpp"

namespace pelorix {
namespace {

using pelorix::test::failure_of;
using sftp::PacketBuilder;
using sftp::PacketType;

std::string handle_reply(std::uint32_t id, std::string_view handle) {
  PacketBuilder b(PacketType::Handle);
  b.str(handle);
  return std::move(b).finish(id);
}

// An SFTP name entry is a file name, a long listing line and attributes; the last two are left
// empty here.
std::string names_reply(std::uint32_t id, const std::vector<std::string>& names) {
  PacketBuilder b(PacketType::Name);
  b.u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) b.str(n).str("").attrs({});
  return std::move(b).finish(id);
}

// "/grow" claims 10 bytes and never ends; "/endless" lists a thousand new
// names per READDIR; "/fat" lists names of 64 KiB; "/weird" lists names
// that are no names once, then ends.
struct HostileServer {
  // Both counters are atomic because run_async drives the io_context from several threads. This
  // one also numbers the names, so they do not repeat until a test resets it.
  std::atomic<std::uint64_t> listed{0};
  std::atomic<std::uint64_t> read_bytes{0};
  std::map<std::string, std::size_t> weird_reads;

  sftp::test::Responder responder() {
    // Captures this, so the HostileServer must outlive the stream that holds the responder.
    return [this](PacketType t, std::uint32_t id, sftp::PacketParser& p) -> std::string {
      switch (t) {
        case PacketType::Init: return sftp::test::version_reply();
        case PacketType::Stat: {
          sftp::FileAttrs a;
          a.size = 10;
          PacketBuilder b(PacketType::Attrs);
          b.attrs(a);
          return std::move(b).finish(id);
        }
        case PacketType::Open: return handle_reply(id, "file");
        // The path itself becomes the handle, so READDIR can tell the directories apart without a
        // table.
        case PacketType::Opendir: return handle_reply(id, p.str());
        case PacketType::Read: {
          p.str();
          p.u64();
          // The offset was skipped, so a read past the claimed 10 bytes is served like the first
          // one, with at most 32 KiB.
          std::uint32_t len = std::min<std::uint32_t>(p.u32(), 32 << 10);
          read_bytes += len;
          PacketBuilder b(PacketType::Data);
          b.str(std::string(len, 'g'));
          return std::move(b).finish(id);
        }
        case PacketType::Readdir: {
          std::string dir(p.str());
          std::vector<std::string> names;
          if (dir == "/endless") {
            for (int i = 0; i < 1000; ++i) names.push_back("f" + std::to_string(listed++));
          } else if (dir == "/fat") {
            for (int i = 0; i < 10; ++i) names.push_back(std::string(64 << 10, 'a') + std::to_string(listed++));
          } else if (weird_reads[dir]++ == 0) {
            // The length 4 keeps the NUL inside the string; a plain literal would end at it.
            names = {".", "..", "ok", "sl/ash", std::string("nu\0l", 4), "", "new\nline", "..."};
          } else {
            return sftp::test::status_reply(id, sftp::StatusCode::Eof);
          }
          return names_reply(id, names);
        }
        default: return sftp::test::status_reply(id, sftp::StatusCode::Ok);
      }
    };
  }
};

TEST(SftpFsHostile, ReadsStopAtTheirLimitWhateverTheStatSaid) {
  asio::io_context ioc;
  HostileServer server;
  sftp::test::run_async(ioc, [&]() -> awaitable<void> {
    auto stream = sftp::test::make_fake_server(ioc.get_executor(), server.responder());
    SftpFs sfs(co_await sftp::SftpClient::open(stream));
    auto over = co_await failure_of<AppError>(sfs.read("/grow", 1000));
    EXPECT_EQ(over.kind(), ErrorKind::BadParam);
    EXPECT_TRUE(over.text().starts_with("文件超过读取上限（") && over.text().ends_with(" > 1000 字节）")) << over.text();
    // The bound is looser than the limit of 1000: data requested before the limit is noticed may
    // still be served, but not 8 MiB of it.
    EXPECT_LT(server.read_bytes.load(), 8u << 20);

    server.read_bytes = 0;
    auto hashed = co_await failure_of<AppError>(sfs.hash("/grow", "sha256"));
    EXPECT_EQ(hashed.kind(), ErrorKind::BadParam);
    // 67108864 is 64 MiB, a limit hash() applies without being given one; the count below allows 8
    // MiB more.
    EXPECT_TRUE(hashed.text().ends_with(" > 67108864 字节）")) << hashed.text();
    EXPECT_LT(server.read_bytes.load(), (64u << 20) + (8u << 20));
  });
}

TEST(SftpFsHostile, ListingsStopAtTheirCapsAndDropNamesThatAreNoNames) {
  asio::io_context ioc;
  HostileServer server;
  sftp::test::run_async(ioc, [&]() -> awaitable<void> {
    auto stream = sftp::test::make_fake_server(ioc.get_executor(), server.responder());
    SftpFs sfs(co_await sftp::SftpClient::open(stream));
    auto endless = co_await failure_of<AppError>(sfs.list("/endless"));
    EXPECT_EQ(endless.kind(), ErrorKind::Sftp);
    EXPECT_EQ(endless.text(), "列目录失败: 目录条目超过上限（100000 个），已停止读取");
    // At 1000 names a reply, entry 100,001 arrives in reply 101, so the listing must stop there.
    EXPECT_LE(server.listed.load(), 101'000u);

    server.listed = 0;
    auto fat = co_await failure_of<AppError>(sfs.list("/fat"));
    EXPECT_EQ(fat.text(), "列目录失败: 目录数据超过上限（32 MiB），已停止读取");
    // 32 MiB hold 512 names of 64 KiB; at ten a reply that is passed in reply 52, at 520 names,
    // and one more reply is tolerated.
    EXPECT_LE(server.listed.load(), 530u);

    // "..." is a name like any other; a newline is allowed in one.
    auto weird = co_await sfs.list("/weird");
    std::vector<std::string> names;
    for (const auto& e : weird) names.push_back(e.name);
    // Dropped are ".", "..", the empty name and those with a slash or a NUL; the rest come back
    // sorted, not in the order sent.
    const std::vector<std::string> expected{"...", "new\nline", "ok"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(weird[2].path, "/weird/ok");
  });
}

}  // namespace
}  // namespace pelorix

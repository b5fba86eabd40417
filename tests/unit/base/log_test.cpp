// The log writer's queue (bound, drop rule, nothing reserved up front,
// written out on release) and the bound on field values.
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/log_queue.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;

LogLine line_of(std::string text) { return {std::chrono::system_clock::now(), std::move(text)}; }

std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A writer that records every line and can be held on the first one.
struct RecordingWriter {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::promise<void> entered;
  std::shared_future<void> release;

  LogQueue::Writer writer() {
    return [this](const LogLine& line) {
      bool first;
      {
        std::lock_guard lock(mutex);
        first = seen.empty();
        seen.push_back(line.text);
      }
      if (first && release.valid()) {
        entered.set_value();
        release.wait();
      }
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(LogQueue, KeepsTheFirstLinesInOrderAndDropsTheNewestWhenFull) {
  constexpr std::size_t kBound = 100;
  constexpr std::size_t kExtra = 37;
  std::promise<void> go;
  RecordingWriter rec;
  rec.release = go.get_future().share();
  LogQueue queue(kBound, rec.writer());

  // The writer takes line 0 and is held there; the queue then fills.
  ASSERT_TRUE(queue.push(line_of("0")));
  rec.entered.get_future().wait();
  std::size_t accepted = 0;
  for (std::size_t i = 1; i <= kBound + kExtra; ++i) accepted += queue.push(line_of(std::to_string(i)));
  EXPECT_EQ(accepted, kBound);
  EXPECT_EQ(queue.dropped(), kExtra);

  go.set_value();
  ASSERT_TRUE(queue.flush(10s));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i <= kBound; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(rec.lines(), expected);

  // Room again once drained.
  EXPECT_TRUE(queue.push(line_of("after")));
  ASSERT_TRUE(queue.flush(10s));
  EXPECT_EQ(rec.lines().back(), "after");
}

TEST(LogQueue, ReservesNothingUpFrontForItsFullBound) {
  std::size_t before = heap_in_use();
  {
    LogQueue queue(128000, [](const LogLine&) {});
    // spdlog's ring for 128,000 lines took 51 MB here; an empty queue of
    // our own takes a few small blocks.
    EXPECT_LT(heap_in_use() - before, 64u * 1024);
  }
}

TEST(LogQueue, CloseWritesOutQueuedLinesThenDropsLaterOnes) {
  std::atomic<int> written{0};
  LogQueue queue(1000, [&](const LogLine&) {
    std::this_thread::sleep_for(1ms);
    ++written;
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(queue.push(line_of("x")));
  queue.close(10s);
  EXPECT_EQ(written.load(), 200);
  EXPECT_FALSE(queue.push(line_of("late")));
  EXPECT_EQ(queue.dropped(), 1u);
}

TEST(LogQueue, CloseGivesUpOnAStuckWriterWithinItsBound) {
  std::promise<void> go;
  auto release = go.get_future().share();
  LogQueue queue(10, [release](const LogLine&) { release.wait(); });
  queue.push(line_of("stuck"));
  auto start = std::chrono::steady_clock::now();
  queue.close(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  go.set_value();  // lets the left-behind writer thread end
}

TEST(BoundedLogValue, CutsLongValuesAtACharacterBoundaryAndNotesTheLength) {
  const std::string han = "中";  // three bytes in UTF-8
  std::string han100;
  for (int i = 0; i < 100; ++i) han100 += han;
  std::string han85;
  for (int i = 0; i < 85; ++i) han85 += han;

  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"short", "abc", "abc"},
      {"empty", "", ""},
      {"exactly the limit", std::string(256, 'a'), std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + "…(257 bytes)"},
      {"1 MiB body", std::string(1048576, 'x'), std::string(256, 'x') + "…(1048576 bytes)"},
      // 256 falls inside the 86th character: cut back to 85 whole ones.
      {"multi-byte, limit inside a character", han100, han85 + "…(300 bytes)"},
      // 1 + 85 * 3 = 256: the limit falls on a boundary.
      {"multi-byte, limit on a boundary", "a" + han100, "a" + han85 + "…(301 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_log_value(c.in), c.out) << c.what;
}

TEST(Logging, AHugeFieldValueAddsOneShortLineToThePrivateDailyFile) {
  auto dir = std::filesystem::temp_directory_path() / ("pelorix-log-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto guard = init_logging(dir);
  ASSERT_NE(guard, nullptr);
  log_warn("sync", "同步请求被拒", {{"cmd", std::string(10485760, 'x')}, {"code", "SyncAuth"}});
  guard.reset();  // writes the queue out

  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("pelorix.log.20"));
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_LT(text.size(), 512u);
  EXPECT_NE(text.find("sync: 同步请求被拒 cmd=\"" + std::string(256, 'x') + "…(10485760 bytes)\" code=SyncAuth\n"),
            std::string::npos)
      << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorix

// The log writer's queue (bound, drop rule, nothing reserved up front,
// written out on release), the bound on field values, the days of files
// kept and the repeat limit of WARN lines.
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/log_queue.hpp"
#include "store/test_db.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;

LogLine line_of(std::string text) { return {std::chrono::system_clock::now(), std::move(text)}; }

// Adds the bytes in use inside malloc's arenas to those in blocks it mapped separately. A large
// reservation usually gets a mapping of its own, which the first figure alone would miss.
std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A writer that records every line and can be held on the first one.
struct RecordingWriter {
  // Guards seen, which the queue's thread appends to while the test thread reads it through
  // lines().
  std::mutex mutex;
  std::vector<std::string> seen;
  std::promise<void> entered;
  // Left unset, it is not valid and the writer never holds. A test that wants the hold sets it
  // before making the queue.
  std::shared_future<void> release;

  // The callable keeps a pointer to this recorder, so the recorder must outlive the queue's
  // thread; declaring it before the queue ensures that.
  LogQueue::Writer writer() {
    return [this](const LogLine& line) {
      bool first;
      {
        std::lock_guard lock(mutex);
        first = seen.empty();
        seen.push_back(line.text);
      }
      // Waits outside the lock, so lines() still works while the writer is held. Only the first
      // line gets here, since a promise can be fulfilled once.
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
  // Has to follow the release above, or the flush would run into its 10 s limit with the writer
  // still held.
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
  // The 1 ms pause makes writing slower than pushing, so lines are still queued when close is
  // called and the count shows that it waits for them.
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
  // The lambda holds its own copy of the shared future, as the writer thread may still be waiting
  // on it after close has given up.
  LogQueue queue(10, [release](const LogLine&) { release.wait(); });
  queue.push(line_of("stuck"));
  auto start = std::chrono::steady_clock::now();
  queue.close(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  go.set_value();  // lets the left-behind writer thread end
}

// The 256-byte limit covers the value alone. The note with the original length comes on top, so
// 257 bytes go in and 270 come out.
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
  // The file may be read only after this, as lines can still be queued until the guard is
  // released.
  guard.reset();  // writes the queue out

  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("pelorix.log.20"));
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The 10 MiB value may add just its first 256 bytes and the length note, so the whole file stays
  // under 512 bytes.
  EXPECT_LT(text.size(), 512u);
  EXPECT_NE(text.find("sync: 同步请求被拒 cmd=\"" + std::string(256, 'x') + "…(10485760 bytes)\" code=SyncAuth\n"),
            std::string::npos)
      << text;
  std::filesystem::remove_all(dir);
}

// Formats the day in UTC, as the names of the day files do. The text takes 10 characters and a
// terminator, which fits the buffer.
std::string utc_day(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(Logging, DayFilesPastTheDaysKeptAreRemovedAndNothingElse) {
  auto dir = std::filesystem::temp_directory_path() / ("pelorix-log-keep-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  // UTC days have no clock changes, so stepping back 24 hours per day lands on the intended date.
  const auto day = [&](int ago) { return "pelorix.log." + utc_day(now - std::chrono::hours(24 * ago)); };
  // With three days kept, the file from three days ago stays and the one from four days ago goes.
  // A name with the log's prefix but no date after it is left alone.
  const std::vector<std::string> kept = {day(1), day(3), "crash.log", "pelorix.log.notes", "other.txt"};
  const std::vector<std::string> gone = {day(4), day(40), "pelorix.log.2000-01-01"};
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  for (const auto& name : gone) std::ofstream(dir / name) << "x";

  auto guard = init_logging(dir, 3);
  ASSERT_NE(guard, nullptr);
  guard.reset();
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(dir / day(0))) << "today's file";
  std::filesystem::remove_all(dir);

  EXPECT_EQ(log_keep_days_from("14"), 14u);
  // Refused texts give an empty result: no digits, zero, a sign, a value past the upper bound, an
  // exponent, a leading space and a number too large for 32 bits.
  for (const char* bad : {"", "0", "-1", "36501", "1e3", " 7", "99999999999"}) EXPECT_FALSE(log_keep_days_from(bad)) << bad;
}

// A cause repeated within its quiet time writes one line; the line after
// it names how many were left out; other causes are counted on their own,
// and the number of causes tracked is bounded.
TEST(LogLimit, RepeatsOfACauseAreCountedNotWritten) {
  testing::LogCapture log;
  // The limiter's state outlives a single call, so the test starts from a clean one. The one-hour
  // window keeps repeats from falling due during the test.
  log_limit_reset(std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) log_warn_limited("t", "cause a", "A 失败", {{"n", i}});
  log_warn_limited("t", "cause b", "B 失败", {});
  EXPECT_EQ(log.count(spdlog::level::warn, "A 失败"), 1u);
  EXPECT_EQ(log.count(spdlog::level::warn, "t: A 失败 n=0"), 1u) << "the first of them";
  EXPECT_EQ(log.count(spdlog::level::warn, "B 失败"), 1u);

  // Shortening the window keeps the counts, unlike a reset. The next call is then due and reports
  // the four lines left out, n=1 to n=4.
  log_limit_set_window(std::chrono::nanoseconds(0));
  log_warn_limited("t", "cause a", "A 失败", {{"n", 5}});
  EXPECT_EQ(log.count(spdlog::level::warn, "t: A 失败 n=5 suppressed=4"), 1u);

  log_limit_reset(std::chrono::hours(1));
  // Twice as many causes as can be tracked: each of the first kLogLimitedCauses writes its own
  // line, and the others together write one more, hence the + 1.
  for (std::size_t i = 0; i < 2 * kLogLimitedCauses; ++i) log_warn_limited("t", "host " + std::to_string(i), "C 失败", {});
  EXPECT_EQ(log.count(spdlog::level::warn, "C 失败"), kLogLimitedCauses + 1) << "the rest share one count";
  log_limit_reset();
}

}  // namespace
}  // namespace pelorix

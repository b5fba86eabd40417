// ReplayBuffer keeps exactly the newest `limit` bytes, oldest first, across
// wraps and growth.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/replay_buffer.hpp"

namespace pelorix::terminal {
namespace {

struct ReplayCase {
  const char* name;
  std::uint64_t limit;
  std::vector<std::string> pushes;
  std::uint64_t max;
  std::string expected;
};

TEST(ReplayBuffer, KeepsNewestBytesUpToLimit) {
  const std::vector<ReplayCase> cases = {
      {"two pushes overflow the limit", 10, {"abcdef", "ghijkl"}, 100, "cdefghijkl"},
      {"one push larger than the limit", 10, {"0123456789abcdefghijklmno"}, 100, "fghijklmno"},
      {"push exactly the limit", 10, {"xx", "0123456789"}, 100, "0123456789"},
      {"limit zero keeps nothing", 0, {"abc", "def"}, 100, ""},
      {"tail of zero is empty", 10, {"abc"}, 0, ""},
      {"tail shorter than stored", 10, {"abcdef"}, 2, "ef"},
      {"wrapped ring reads oldest first", 10, {"abcdefgh", "ijkl", "mn"}, 10, "efghijklmn"},
      {"tail inside the wrapped part", 10, {"abcdefgh", "ijkl", "mn"}, 3, "lmn"},
      {"empty pushes change nothing", 10, {"", "ab", ""}, 100, "ab"},
  };
  for (const auto& c : cases) {
    ReplayBuffer buffer(c.limit);
    for (const auto& p : c.pushes) replay_buffer_push(buffer, p);
    EXPECT_EQ(replay_buffer_tail(buffer, c.max), c.expected) << c.name;
  }
}

// Random chunk sizes around the limit against a plain string model: catches
// off-by-one errors at the wrap point and on growth.
TEST(ReplayBuffer, MatchesNaiveModelForRandomChunks) {
  std::mt19937 rng(12345);
  for (std::uint64_t limit : {1ull, 7ull, 1000ull, 3000000ull}) {
    ReplayBuffer buffer(limit);
    std::string model;
    char next = 0;
    const int pushes = limit > 10000 ? 30 : 300;
    for (int i = 0; i < pushes; ++i) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(limit * 3 / 2 + 1))(rng);
      std::string chunk(n, '\0');
      for (char& ch : chunk) ch = next++;
      replay_buffer_push(buffer, chunk);
      model += chunk;
      if (model.size() > limit) model.erase(0, model.size() - limit);
      ASSERT_EQ(buffer.size(), model.size()) << "limit " << limit << " push " << i;
      std::uint64_t max = std::uniform_int_distribution<std::uint64_t>(0, limit + 2)(rng);
      std::string want = model.substr(model.size() - std::min<std::size_t>(max, model.size()));
      ASSERT_EQ(replay_buffer_tail(buffer, max), want) << "limit " << limit << " push " << i;
    }
  }
}

TEST(ReplayBuffer, TabLimitKeepsNewest32MiB) {
  constexpr std::uint64_t kLimit = 33554432;
  ReplayBuffer buffer(kLimit);
  std::string chunk(65521, '\0');  // prime-ish size so the wrap lands mid-chunk
  std::uint64_t total = 0;
  std::uint8_t counter = 0;
  while (total < kLimit + (3 << 20)) {
    for (char& ch : chunk) ch = static_cast<char>(counter++);
    replay_buffer_push(buffer, chunk);
    total += chunk.size();
  }
  ASSERT_EQ(buffer.size(), kLimit);
  std::string all = replay_buffer_tail(buffer, ~0ull);
  ASSERT_EQ(all.size(), kLimit);
  // The byte pattern counts up, so every stored byte follows its predecessor.
  std::uint8_t expect_first = static_cast<std::uint8_t>(total - kLimit);
  EXPECT_EQ(static_cast<std::uint8_t>(all.front()), expect_first);
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (static_cast<std::uint8_t>(all[i]) != static_cast<std::uint8_t>(all[i - 1] + 1)) {
      FAIL() << "discontinuity at " << i;
    }
  }
}

}  // namespace
}  // namespace pelorix::terminal

// ScreenModel fed large batches: the same screen as the output fed in small
// pieces, and a calling thread's stack that does not grow with the batch
// (the pump's threads keep whatever stack a flood once made them touch).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>

#include "terminal/screen_model.hpp"

namespace pelorix::terminal {
namespace {

// Lines of wide and narrow characters with colour changes and no carriage
// returns: the column carries over from line to line, so a character lost,
// doubled or split anywhere moves everything after it on the screen.
std::string mixed_output(std::size_t at_least) {
  std::string out;
  for (int i = 0; out.size() < at_least; ++i)
    out += "行" + std::to_string(i) + (i % 7 == 0 ? "\x1b[1;3" + std::to_string(i % 8) + "m" : "") + "宽字符 é\n";
  return out;
}

// Fed in pieces of `piece` bytes, each ending on a character boundary.
void feed_in_pieces(ScreenModel& m, std::string_view text, std::size_t piece) {
  while (!text.empty()) {
    std::size_t n = std::min(piece, text.size());
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    m.feed(text.substr(0, n));
    text.remove_prefix(n);
  }
}

TEST(ScreenModel, ABatchFedAtOnceGivesTheScreenOfSmallPieces) {
  const std::string out = mixed_output(1u << 20);
  ScreenModel whole(24, 80), pieces(24, 80);
  whole.feed(out);
  feed_in_pieces(pieces, out, 997);
  EXPECT_EQ(whole.text(), pieces.text());
  EXPECT_EQ(whole.cursor().row, pieces.cursor().row);
  EXPECT_EQ(whole.cursor().col, pieces.cursor().col);
}

// Runs `fn` on a thread with a stack of our own, filled with a pattern
// first, and returns how deep into it the thread wrote.
std::size_t stack_depth_used(const std::function<void()>& fn) {
  constexpr std::size_t kStack = 32u << 20;
  constexpr unsigned char kPattern = 0x5A;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(stack, MAP_FAILED);
  std::memset(stack, kPattern, kStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kStack);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const auto* bytes = static_cast<const unsigned char*>(stack);
  std::size_t untouched = 0;
  while (untouched < kStack && bytes[untouched] == kPattern) ++untouched;
  munmap(stack, kStack);
  return kStack - untouched;
}

TEST(ScreenModel, ABatchFedAtOnceLeavesTheStackShallow) {
  // Plain text: one decoded character per input byte.
  const std::string out(4u << 20, 'x');
  std::size_t depth = stack_depth_used([&] {
    ScreenModel m(24, 80);
    m.feed(out);
  });
  EXPECT_LT(depth, 1u << 20);
}

}  // namespace
}  // namespace pelorix::terminal

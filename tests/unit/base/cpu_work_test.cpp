// cpu_work: what it is handed is what it weighs, so a large input runs on
// the CPU pool and a small one where the caller is, whatever form it takes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"

namespace pelorix {
namespace {

// Runs `make()` on a fresh io_context's thread and tells whether the work
// stayed on that thread.
template <class Make>
bool ran_inline(Make make) {
  asio::io_context io;
  auto done = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return done.get() == std::this_thread::get_id();
}

auto where = [](const auto&) { return std::this_thread::get_id(); };

TEST(CpuWork, RunsWhereTheCallerIsOnlyWhenItsInputWeighsLittle) {
  const std::size_t big = kInlineWorkBytes;
  struct Row {
    char bytes[64];
  };
  struct Case {
    const char* what;
    bool small_inline, big_inline;
    bool (*run)(std::size_t n);
  };
  const Case cases[] = {
      {"text", true, false, [](std::size_t n) { return ran_inline([&] { return cpu_work(std::string(n, 'x'), where); }); }},
      {"bytes", true, false,
       [](std::size_t n) { return ran_inline([&] { return cpu_work(std::vector<unsigned char>(n), where); }); }},
      {"records", true, false,
       [](std::size_t n) { return ran_inline([&] { return cpu_work(std::vector<Row>(n / sizeof(Row) + 1), where); }); }},
      {"texts", true, false,
       [](std::size_t n) {
         return ran_inline([&] { return cpu_work(std::vector<std::string>{std::string(n / 2, 'a'), std::string(n / 2 + 1, 'b')}, where); });
       }},
      {"two inputs", true, false,
       [](std::size_t n) { return ran_inline([&] { return cpu_work(std::tuple{std::string(n / 2, 'o'), std::string(n / 2 + 1, 'e')}, where); }); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(16), c.small_inline) << c.what;
    EXPECT_EQ(c.run(big), c.big_inline) << c.what;
  }
}

TEST(CpuWork, HandsTheInputToTheWorkWhichMayTakeIt) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io, cpu_work(std::string(kInlineWorkBytes * 2, 'z'), [](std::string& text) { return std::move(text); }),
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get().size(), kInlineWorkBytes * 2);
}

}  // namespace
}  // namespace pelorix

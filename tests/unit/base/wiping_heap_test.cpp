// The scope that has freed blocks wiped: reallocations inside it keep their
// bytes whichever way they grow or shrink, scopes nest, and the C library's
// own behaviour (a null block, a size of 0) is kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/wiping_heap.hpp"

namespace pelorix {
namespace {

TEST(WipeFreedBlocks, ReallocationsKeepTheirBytes) {
  WipeFreedBlocks outer;
  {
    WipeFreedBlocks inner;
    const std::string text(3000, 'k');
    auto* p = static_cast<char*>(std::realloc(nullptr, 16));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, text.data(), 16);
    for (std::size_t size : {64u, 3000u, 200000u, 100u}) {
      p = static_cast<char*>(std::realloc(p, size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(p, 16), text.substr(0, 16)) << size;
      std::memcpy(p, text.data(), std::min<std::size_t>(size, text.size()));
    }
    EXPECT_EQ(std::realloc(p, 0), nullptr);
    std::free(nullptr);
  }
  // Still inside the outer scope: strings come and go as before.
  std::string grown;
  for (int i = 0; i < 1000; ++i) grown += "secret ";
  EXPECT_EQ(grown.size(), 7000u);
}

}  // namespace
}  // namespace pelorix

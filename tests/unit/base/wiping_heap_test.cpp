// The scope that has freed blocks wiped: reallocations inside it keep their
// bytes whichever way they grow or shrink, scopes nest, and the C library's
// own behaviour (a null block, a size of 0) is kept; all of it also when
// another allocator has taken the C library's place.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The test above again, in a process whose malloc is another module's: an
// allocator preloaded by the operator, or the C library's debugging one.
// Its blocks must go back to its own free, in a scope or not.
TEST(WipeFreedBlocks, KeepsToAnAllocatorPreloadedInPlaceOfTheCLibrarys) {
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  const auto lib_dir = std::filesystem::path(libc.dli_fname).parent_path();
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::pair<std::string, std::string>> allocators = {
      {"libc_malloc_debug.so.0", "MALLOC_CHECK_=3"},
      {"libjemalloc.so.2", ""},
  };
  int tried = 0;
  for (const auto& [lib, setting] : allocators) {
    if (!std::filesystem::exists(lib_dir / lib)) continue;
    ++tried;
    const std::string command = "env LD_PRELOAD=" + (lib_dir / lib).string() + " " + setting + " " + self.string() +
                                " --gtest_filter=WipeFreedBlocks.ReallocationsKeepTheirBytes >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lib << ": status " << status;
  }
  if (tried == 0) GTEST_SKIP() << "no other allocator on this machine";
}
#endif

}  // namespace
}  // namespace pelorix

// One server per data directory: the lock is exclusive while held and free
// again once its holder lets go.
#include <gtest/gtest.h>

#include "store/data_dir_lock.hpp"
#include "store/test_db.hpp"

namespace pelorix::store {
namespace {

TEST(DataDirLock, IsHeldByOneHolderAtATime) {
  testing::TempDir tmp;
  {
    auto first = DataDirLock::take(tmp.path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(DataDirLock::take(tmp.path())) << "a second holder is refused";
  }
  EXPECT_TRUE(DataDirLock::take(tmp.path())) << "released with its holder";
  EXPECT_THROW(DataDirLock::take(tmp / "missing"), AppError);
}

}  // namespace
}  // namespace pelorix::store

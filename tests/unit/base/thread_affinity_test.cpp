// Thread affinity: debug builds know which thread owns an object and which
// threads run the server's io_contexts.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/io_loops.hpp"
#include "base/thread_affinity.hpp"
#include "skip_in_release.hpp"

namespace pelorix {
namespace {

TEST(ThreadAffinity, OnlyTheClaimingThreadOwnsAndOnlyServerLoopsCountAsIo) {
  SKIP_IN_RELEASE();
  OwnerThread owner;
  EXPECT_FALSE(owner.here()) << "nobody owns an object before its thread claims it";
  bool claimed_here = false;
  // The join before the check makes a plain bool enough to carry the result across threads.
  std::thread([&] {
    owner.claim();
    claimed_here = owner.here();
  }).join();
  EXPECT_TRUE(claimed_here);
  EXPECT_FALSE(owner.here());

  EXPECT_FALSE(on_io_thread());
  // Both start as the opposite of what is expected, so a lambda that never ran would fail the
  // test.
  bool in_loop = false, plain = true;
  std::thread([&] {
    asio::io_context io;
    // Posted before the loop starts, the handler runs inside it; with no other work the loop then
    // ends and the thread can be joined.
    asio::post(io, [&] { in_loop = on_io_thread(); });
    run_recording_crashes(io);
  }).join();
  std::thread([&] { plain = on_io_thread(); }).join();
  EXPECT_TRUE(in_loop);
  EXPECT_FALSE(plain) << "a thread that never ran a server loop is no I/O thread";
}

}  // namespace
}  // namespace pelorix

// Durability on process death: a writer process acknowledges each setting
// write after it committed, is killed with SIGKILL mid-loop, and every
// acknowledged write must be in the database afterwards.
//
// The writer is this test binary run again with a filter and an environment
// variable, so it starts as a clean single process (no fork of a process
// that already runs threads).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "store/settings.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"

extern char** environ;

namespace pelorix::store {
namespace {

constexpr const char* kWriterEnv = "PELORIX_CRASH_WRITER_DB";

// Runs only as the child: writes crash.N = N for N = 1, 2, ... and prints N
// on stdout after each commit, until it is killed.
TEST(CrashWriter, Child) {
  const char* db = std::getenv(kWriterEnv);
  if (!db) GTEST_SKIP() << "only runs as the writer process of StoreDurability";
  auto pool = store_open_blocking(db);
  for (int n = 1; n < 1'000'000; ++n) {
    pool.with([&](Connection& c) { store_put_setting(c, "crash." + std::to_string(n), std::to_string(n)); });
    std::printf("%d\n", n);
    std::fflush(stdout);
  }
}

TEST(StoreDurability, AcknowledgedWritesSurviveKill) {
  testing::TempDir tmp;
  auto db = (tmp / "data.db").string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string env_kv = std::string(kWriterEnv) + "=" + db;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_kv.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CrashWriter.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // Read acknowledgements until a good number arrived, then kill mid-loop.
  FILE* in = ::fdopen(out[0], "r");
  int acked = 0;
  char line[64];
  while (acked < 200 && std::fgets(line, sizeof line, in)) {
    int n = std::atoi(line);
    if (n > 0) acked = n;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(in);
  ASSERT_GE(acked, 200) << "the writer stopped early";

  auto pool = store_open_blocking(db);
  pool.with([&](Connection& c) {
    for (int n = 1; n <= acked; ++n) {
      ASSERT_EQ(store_get_setting(c, "crash." + std::to_string(n)), std::to_string(n)) << n;
    }
  });
}

}  // namespace
}  // namespace pelorix::store

#include "bin/memory_dumps.hpp"

#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace pelorix {

void forbid_memory_dumps() {
  const char* keep = std::getenv("PELORIX_KEEP_CORES");
  if (keep && std::strcmp(keep, "1") == 0) return;
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Only the soft limit: children (local shells, sshfs) inherit it, and a
  // user who wants cores of their own programs may raise it again there.
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
}

}  // namespace pelorix

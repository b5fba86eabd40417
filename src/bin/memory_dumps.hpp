// Keeps the process's memory out of core files and out of other processes
// of the same user: it holds the vault's key, decrypted credentials and AI
// keys while it runs.
#pragma once

namespace pelorix {

// Marks the process not dumpable (no core file; /proc/PID/mem, maps, fd and
// environ become root's, and ptrace by the same user is refused) and sets
// the soft core-file limit to 0. PELORIX_KEEP_CORES=1 keeps both as they
// were, for debugging a crash. Call first thing in main, before any secret
// is read from the command line or the environment.
void forbid_memory_dumps();

}  // namespace pelorix

// SQLite's memory, wiped when SQLite frees it. Rows pass through SQLite's
// own buffers (bound values, column texts, pages): the settings hold AI
// keys in plain text and credential rows pass through on their way to the
// vault, so a freed buffer must not keep them.
#pragma once

#include <sqlite3.h>

namespace pelorix::store {

// The memory methods for sqlite3_config(SQLITE_CONFIG_MALLOC, …): the wiping
// heap (base/wiping_heap.hpp). Pages SQLite keeps cached stay as they are
// until it drops them.
const sqlite3_mem_methods& sqlite_wiping_memory();

}  // namespace pelorix::store

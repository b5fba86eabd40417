/*
 * Supplies SQLite with allocation callbacks that pass frees and resizes to the shared wiping heap,
 * while new blocks come from plain malloc. The callbacks share no state of their own, and the
 * table must be handed to sqlite3_config before SQLite initialises.
 */
#include "store/sqlite_memory.hpp"

#include <cstdlib>

#include <malloc.h>

#include "base/wiping_heap.hpp"

namespace pelorix::store {
namespace {

void* sqlite_malloc(int n) { return std::malloc(static_cast<std::size_t>(n)); }
void sqlite_free(void* p) { wiping_free(p); }
void* sqlite_realloc(void* p, int n) { return wiping_realloc(p, static_cast<std::size_t>(n)); }
int sqlite_size(void* p) { return p ? static_cast<int>(malloc_usable_size(p)) : 0; }
// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
int sqlite_roundup(int n) { return (n + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

const sqlite3_mem_methods kMethods{sqlite_malloc,  sqlite_free, sqlite_realloc,  sqlite_size,
                                   sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};

}  // namespace

const sqlite3_mem_methods& sqlite_wiping_memory() { return kMethods; }

}  // namespace pelorix::store

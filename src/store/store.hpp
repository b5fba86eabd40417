// Opening the store: the data directory, the database file `data.db`, the
// pool and the schema. Called once per process (serve start-up, and the
// token subcommands) before anything else touches the database.
//
// Files are private to the server's user: a directory it creates is 0700
// and a new database file 0600, because the file holds secrets (the sync
// token, provider keys, sealed vault keys). SQLite gives its -wal and -shm
// companions the database file's mode.
#pragma once

#include <filesystem>

#include "base/runtime.hpp"
#include "store/pool.hpp"

namespace pelorix::store {

// Creates `dir` and its missing ancestors with mode 0700; an existing
// directory is left as it is. Io on failure.
void ensure_private_dir(const std::filesystem::path& dir);

// Blocking. Creates the parent directory (Io), creates the file 0600 when
// missing, builds the pool, proves a connection can be opened and prepared
// (Db) and applies the migrations (Migrate; the pool is released first).
// A relative path is taken against the working directory; the path reaches
// SQLite as given.
StorePool store_open_blocking(const std::filesystem::path& db_path, PoolOptions options = {});

// The same on the store's threads.
awaitable<StorePool> store_open(std::filesystem::path db_path, PoolOptions options = {});

// StorePool::close on the store's threads: the last store call of a
// process, after which `data.db` alone holds everything. Never throws.
awaitable<void> store_close(StorePool pool);

}  // namespace pelorix::store

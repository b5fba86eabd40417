// A consistent copy of the database while a server may be writing to it,
// through SQLite's online backup: it reads the database as one snapshot,
// commits still in the write-ahead log included, and takes no lock of the
// server's (the data directory's lock stays with whoever holds it).
#pragma once

#include <filesystem>

namespace pelorix::store {

// Blocking. Copies the database at `db_path` (which must exist: it is never
// created) into the new file `dest` (0600), in one pass within one read
// transaction, so the copy holds exactly the commits made before that
// transaction began, whatever other connections write meanwhile. The copy
// stands on its own (no -wal beside it) and passes SQLite's quick check.
// Db on failure, Io when `dest` cannot be created; a partial `dest` is
// removed.
void store_backup_database(const std::filesystem::path& db_path, const std::filesystem::path& dest);

}  // namespace pelorix::store

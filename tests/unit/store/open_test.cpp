// Opening the store: directory and file creation, the schema the two
// migrations build, and the refusals that protect a database from a
// mismatching program.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "store/key_files.hpp"
#include "store/migrations.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"

namespace pelorix::store {
namespace {

using testing::TempDir;

// Reads the first column of the first row, so the query should yield a single number. The check is
// an EXPECT because ASSERT macros return without a value and cannot be used in a function that
// returns one.
std::int64_t scalar(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.step()) << sql;
  return st.int64(0);
}

std::vector<std::string> column_names(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  st.bind_all(table);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  return sb.st_mode & 07777;
}

// Returns the kind of the AppError that opening raises. If opening succeeds, the failure is
// recorded and Internal is returned just to have a value; the callers expect Migrate, Io or Db, so
// it cannot pass for one of those. Other exception types go through to the test.
ErrorKind open_error(const std::filesystem::path& db) {
  try {
    store_open_blocking(db);
  } catch (const AppError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "store_open succeeded";
  return ErrorKind::Internal;
}

TEST(StoreOpen, FreshNestedDirectoryGetsPrivateFilesAndFullSchema) {
  TempDir tmp;
  auto dir = tmp / "a/b/c";
  auto pool = store_open_blocking(dir / "data.db");
  // This connection stays borrowed to the end of the test. The -wal and -shm files checked below
  // exist while a WAL database is open, and the last connection to close normally removes them.
  auto c = pool.acquire();

  // One successful record per migration: the count must equal the schema version, so a script that
  // was skipped or left unfinished shows here.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM schema_migration WHERE success = 1"), store_schema_version());
  // Both the outermost and the innermost new directory are checked, because creating a path in one
  // call could give the private mode to the last part alone.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // A write makes the log companions exist; they inherit the file's mode.
  c->execute("INSERT INTO setting(key, value, updated_at) VALUES('t.k', 'v', 0)");
  for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;

  // The columns are listed in table order. builtin, key_path_local and ref_local stand last
  // because later migrations add them, as the version-one test below relies on.
  const std::map<std::string, std::vector<std::string>> tables = {
      {"asset_group", {"id", "parent_id", "name", "sort", "created_at", "updated_at"}},
      {"asset",
       {"id", "group_id", "kind", "name", "host", "port", "username", "auth_kind", "key_path", "cred_id",
        "options_json", "tags", "note", "sort", "created_at", "updated_at", "deleted_at", "builtin", "key_path_local"}},
      {"credential",
       {"id", "name", "kind", "cipher", "nonce", "blob", "kek_hint", "created_at", "updated_at", "ref_local"}},
      {"setting", {"key", "value", "updated_at"}},
      {"audit_log",
       {"id", "ts", "session_id", "asset_id", "source", "kind", "payload_json", "exit_code", "duration_ms"}},
      {"ai_conversation", {"id", "title", "scope_json", "created_at", "updated_at"}},
      {"ai_message",
       {"id", "conversation_id", "role", "content_json", "tokens_in", "tokens_out", "created_at"}},
      {"snippet", {"id", "group_id", "name", "body", "sort", "created_at", "updated_at"}},
      {"known_host", {"id", "host", "port", "key_type", "fingerprint", "added_at"}},
      {"terminal_recording", {"id", "session_id", "tab_id", "path", "bytes", "started_at", "ended_at"}},
  };
  for (const auto& [table, cols] : tables) EXPECT_EQ(column_names(*c, table), cols) << table;
  // The loop above proves that the listed tables exist; this count proves that there are no
  // others. SQLite's internal tables and the migration record are left out, and 10 is the size of
  // the map.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                       " AND name <> 'schema_migration'"),
            10);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name IN"
                       " ('idx_asset_group', 'idx_asset_kind', 'idx_audit_ts', 'idx_ai_msg_conv')"),
            4);
}

TEST(StoreOpen, ReopenRunsNothingAndKeepsRows) {
  TempDir tmp;
  auto db = tmp / "data.db";
  std::int64_t installed = 0;
  {
    auto pool = store_open_blocking(db);
    pool.with([&](Connection& c) {
      c.execute("INSERT INTO setting(key, value, updated_at) VALUES('a.b', 'kept', 1)");
      // The sum of the installation times serves as a fingerprint of the records: adding one, or
      // rewriting one with another time, changes it.
      installed = scalar(c, "SELECT sum(installed_on) FROM schema_migration");
    });
  }
  // The first pool has gone out of scope by now, so this open starts from the file, as a restart
  // would.
  auto pool = store_open_blocking(db);
  pool.with([&](Connection& c) {
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM setting WHERE value = 'kept'"), 1);
    EXPECT_EQ(scalar(c, "SELECT sum(installed_on) FROM schema_migration"), installed);
  });
}

// Rows older than a column get its safe value: not the built-in asset, and
// paths nobody on this server is known to have chosen.
TEST(StoreOpen, VersionOneDatabaseGainsLaterColumnsWithZero) {
  TempDir tmp;
  auto db = tmp / "data.db";
  {
    // Building StorePool directly bypasses the migrations that store_open_blocking runs, so the
    // test decides how far the schema goes. The block ends before the normal open, which then
    // upgrades an old database with rows in it.
    StorePool pool(db.string());
    pool.with([](Connection& c) {
      apply_migrations(c, store_migrations().first(1));
      // The inserts name none of the later columns, since those do not exist yet at version one.
      c.execute("INSERT INTO asset(id, kind, name, key_path, created_at, updated_at) VALUES('A', 'ssh', 'old', '/k', 1, 1)");
      c.execute("INSERT INTO credential(id, name, kind, cipher, nonce, blob, kek_hint, created_at, updated_at)"
                " VALUES('C', 'c', 'private_key', 'x', x'00', x'00', 'master:0', 1, 1)");
    });
  }
  auto pool = store_open_blocking(db);
  pool.with([&](Connection& c) {
    EXPECT_EQ(scalar(c, "SELECT builtin + key_path_local FROM asset WHERE id = 'A'"), 0);
    EXPECT_EQ(scalar(c, "SELECT ref_local FROM credential WHERE id = 'C'"), 0);
    // The remaining migrations must be recorded next to the first, as in a database created fresh.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM schema_migration"), store_schema_version());
  });
}

// Key paths written before they were kept relative: those into the data
// directory (absolute, or relative to the working directory of the server
// that wrote them, as with `make run`'s ./data) become relative to it;
// relative ones elsewhere, which were taken against that working directory,
// become absolute; the rest, and every time stamp, stay.
TEST(StoreOpen, KeyPathsIntoTheDataDirectoryBecomeRelativeToIt) {
  TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data);
  {
    StorePool pool((data / "data.db").string());
    pool.with([&](Connection& c) {
      // Three migrations are enough to have key_path_local, which the insert below sets, and they
      // leave the paths in their old form for the later open to convert.
      apply_migrations(c, store_migrations().first(3));
      const std::string absolute = (data / "keys" / "A.pem").string();
      // The four cases are an absolute path into the data directory, an absolute one elsewhere, a
      // relative one into it, and a relative one that starts in it but leaves through "..". D
      // shows that a matching prefix is not enough. absolute has to outlive the loop because the
      // pair holds a pointer into it.
      for (auto [id, path] : {std::pair{"A", absolute.c_str()}, {"B", "/home/u/.ssh/id_ed25519"},
                              {"C", "./data/keys/C.pem"}, {"D", "data/../elsewhere.pem"}}) {
        c.execute("INSERT INTO asset(id, kind, name, key_path, key_path_local, created_at, updated_at)"
                  " VALUES(?, 'ssh', ?, ?, 1, 5, 7)",
                  std::string(id), std::string(id), std::string(path));
      }
    });
  }
  // Seen from tmp, data/../elsewhere.pem is this file, so D has something real to read at the end.
  std::ofstream(tmp / "elsewhere.pem") << "elsewhere";
  auto cwd = std::filesystem::current_path();
  // The working directory has to change before the open, because the migration resolves old
  // relative paths against it.
  std::filesystem::current_path(tmp.path());
  // The directory is read back instead of reusing tmp.path(): the system reports it with symbolic
  // links resolved, and the expected path of D must be spelled the same way.
  const auto there = std::filesystem::current_path();
  auto pool = store_open_blocking("data/data.db");
  // The working directory belongs to the whole process, so it is put back before the checks. That
  // also makes the read of D below independent of tmp.
  std::filesystem::current_path(cwd);
  pool.with([&](Connection& c) {
    // The inner query fixes the row order, so one string can be compared for all four rows. Each
    // part has the form id=path@updated_at, and the 7 inserted above must come back unchanged.
    auto st = c.prepare("SELECT group_concat(id || '=' || key_path || '@' || updated_at, ' ') FROM "
                        "(SELECT * FROM asset ORDER BY id)");
    ASSERT_TRUE(st.step());
    // D is made absolute by putting the working directory in front; the ".." stays in the stored
    // text and is not folded away.
    EXPECT_EQ(st.text(0), "A=keys/A.pem@7 B=/home/u/.ssh/id_ed25519@7 C=keys/C.pem@7 D=" +
                              (there / "data/../elsewhere.pem").string() + "@7");
    // Read from any working directory, D is still the file it named.
    auto d = c.prepare("SELECT key_path FROM asset WHERE id = 'D'");
    ASSERT_TRUE(d.step());
    // The second argument is the data directory, the base for relative key paths; D is absolute by
    // now, so it must be read from where it points.
    EXPECT_EQ(store_read_key_file(d.text(0), data), "elsewhere");
  });
}

// Each case damages the bookkeeping of a current database; opening must
// then refuse with Migrate and leave the rows as they were.
TEST(StoreOpen, MismatchedBookkeepingFailsWithMigrate) {
  struct Case {
    const char* name;
    const char* damage;
  };
  // The cases cover a migration marked as unfinished, a record for a version this program does not
  // have, and a script whose checksum differs from the recorded one.
  const Case cases[] = {
      {"dirty record", "UPDATE schema_migration SET success = 0 WHERE version = 2"},
      {"unknown version",
       "INSERT INTO schema_migration(version, description, checksum, success, installed_on)"
       " VALUES(99, 'future', x'00', 1, 0)"},
      {"changed checksum", "UPDATE schema_migration SET checksum = x'0102' WHERE version = 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    auto db = tmp / "data.db";
    {
      auto pool = store_open_blocking(db);
      // The database is first opened normally so that its records are complete, then damaged in
      // one place. The pool ends with the block, before the next open looks at the file.
      pool.with([&](Connection& c) { c.exec_script(tc.damage); });
    }
    EXPECT_EQ(open_error(db), ErrorKind::Migrate);
    // The first refusal must not mend or remove the damaged record, or a second start would slip
    // through.
    EXPECT_EQ(open_error(db), ErrorKind::Migrate) << "the next start must refuse again";
  }
}

TEST(StoreOpen, FailingScriptLeavesNeitherChangesNorRecord) {
  TempDir tmp;
  // The pool is built directly so that the two migrations below are the ones applied, not the
  // program's own.
  StorePool pool((tmp / "data.db").string());
  // The second script creates a table before it fails, so there is a change to roll back; a script
  // failing in its first statement would prove nothing.
  const Migration broken[] = {
      {1, "ok", "CREATE TABLE one (x INTEGER);"},
      {2, "broken", "CREATE TABLE two (x INTEGER); INSERT INTO missing_table VALUES(1);"},
  };
  pool.with([&](Connection& c) {
    try {
      apply_migrations(c, broken);
      FAIL() << "migration should fail";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Migrate);
      // The message has to carry SQLite's reason, here the name of the missing table, so that an
      // operator can tell what went wrong.
      EXPECT_NE(e.text().find("missing_table"), std::string::npos) << e.text();
    }
    // The connection is still borrowed and goes on being used below, so the failed migration must
    // have ended its transaction itself.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'two'"), 0);
    EXPECT_EQ(scalar(c, "SELECT group_concat(version) FROM schema_migration"), 1);
  });
}

TEST(StoreOpen, UnusableFileOrDirectoryFails) {
  TempDir tmp;
  // A file where the data directory should be: the directory cannot be made.
  std::ofstream(tmp / "blocker") << "x";
  EXPECT_EQ(open_error(tmp / "blocker/sub/data.db"), ErrorKind::Io);
  // A database path that is a directory cannot be opened.
  std::filesystem::create_directory(tmp / "dir.db");
  // The parent directory exists here, so the failure comes from SQLite and has kind Db. Above,
  // creating the directory failed before SQLite was reached, hence Io.
  EXPECT_EQ(open_error(tmp / "dir.db"), ErrorKind::Db);
}

TEST(StoreOpen, RelativePathIsTakenAgainstWorkingDirectory) {
  TempDir tmp;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  try {
    // The returned pool is dropped at once; the test needs just the file that opening leaves
    // behind. The directory is restored on both ways out because later tests share it.
    store_open_blocking("rel/data.db");
  } catch (...) {
    std::filesystem::current_path(old);
    throw;
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(tmp / "rel/data.db"));
}

// On Linux a backslash is an ordinary file-name byte: the file must be made
// in the directory that was created, not in a path with slashes instead.
TEST(StoreOpen, BackslashInPathIsKeptAsIs) {
  TempDir tmp;
  store_open_blocking(tmp / "x\\y" / "data.db");
  EXPECT_TRUE(std::filesystem::exists(tmp / "x\\y" / "data.db"));
  // A directory named x would mean that the backslash had been turned into a separator.
  EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
}

// The referential actions the schema promises, with foreign keys on.
TEST(StoreSchema, ReferencesAndUniqueConstraintHold) {
  TempDir tmp;
  auto pool = store_open_blocking(tmp / "data.db");
  pool.with([&](Connection& c) {
    // Referenced rows go in before the rows that name them. The groups form the chain G1, G2, G3,
    // and the asset hangs on the deepest one.
    c.exec_script(
        "INSERT INTO asset_group(id, parent_id, name, created_at, updated_at) VALUES('G1', NULL, 'top', 0, 0);"
        "INSERT INTO asset_group(id, parent_id, name, created_at, updated_at) VALUES('G2', 'G1', 'mid', 0, 0);"
        "INSERT INTO asset_group(id, parent_id, name, created_at, updated_at) VALUES('G3', 'G2', 'leaf', 0, 0);"
        "INSERT INTO credential(id, name, kind, cipher, nonce, blob, kek_hint, created_at, updated_at)"
        "  VALUES('C1', 'c', 'password', 'x', x'00', x'00', 'master:0', 0, 0);"
        "INSERT INTO asset(id, group_id, kind, name, cred_id, created_at, updated_at)"
        "  VALUES('A1', 'G3', 'ssh', 'a', 'C1', 0, 0);"
        "INSERT INTO ai_conversation(id, created_at, updated_at) VALUES('V1', 0, 0);"
        "INSERT INTO ai_message(id, conversation_id, role, content_json, created_at) VALUES('M1', 'V1', 'user', '{}', 0);");

    // Deleting the top group must run through two levels, G2 and then G3, and only then reach the
    // asset, which stays with an empty group_id.
    c.execute("DELETE FROM asset_group WHERE id = 'G1'");
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM asset_group"), 0);
    // IS NULL is evaluated in SQL because reading a NULL column as an integer gives 0, which would
    // not tell it from a stored value.
    EXPECT_EQ(scalar(c, "SELECT group_id IS NULL FROM asset WHERE id = 'A1'"), 1);

    c.execute("DELETE FROM credential WHERE id = 'C1'");
    EXPECT_EQ(scalar(c, "SELECT cred_id IS NULL FROM asset WHERE id = 'A1'"), 1);

    // Messages go with their conversation, unlike the asset, which survived the loss of its group
    // and its credential.
    c.execute("DELETE FROM ai_conversation WHERE id = 'V1'");
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM ai_message"), 0);

    // The first two name a parent that does not exist. The third is a pair: K1 is accepted, and K2
    // repeats host, port and key type under another id and fingerprint, so the unique rule on the
    // triple is what must refuse it.
    const char* refused[] = {
        "INSERT INTO ai_message(id, conversation_id, role, content_json, created_at) VALUES('M2', 'nope', 'user', '{}', 0)",
        "INSERT INTO asset(id, group_id, kind, name, created_at, updated_at) VALUES('A2', 'nope', 'ssh', 'a', 0, 0)",
        "INSERT INTO known_host(id, host, port, key_type, fingerprint, added_at) VALUES('K1', 'h', 22, 'ed25519', 'f', 0);"
        "INSERT INTO known_host(id, host, port, key_type, fingerprint, added_at) VALUES('K2', 'h', 22, 'ed25519', 'g', 0)",
    };
    for (const char* sql : refused) {
      try {
        c.exec_script(sql);
        // This records the failure without leaving the loop, so the remaining statements are still
        // tried.
        ADD_FAILURE() << "accepted: " << sql;
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Db) << sql;
      }
    }
  });
}

}  // namespace
}  // namespace pelorix::store

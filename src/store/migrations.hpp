// Schema migrations embedded in the program, with a checksum of each
// script so that a released migration can never silently change.
//
// Bookkeeping lives in `schema_migration` (version, description, checksum,
// success, installed_on). Every migration runs in its own transaction
// together with its record, so a failure leaves neither behind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "store/connection.hpp"

namespace pelorix::store {

// Where the database lives, for the steps that rewrite stored paths.
struct MigrationPlace {
  std::filesystem::path data_dir;     // as the server was given it
  std::filesystem::path working_dir;  // the process's, which relative paths stored so far were taken against
};

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view script;  // several statements, run as one unit
  // Work SQL cannot say, run after the script in its transaction; the
  // script's text (and so the checksum) names what it does.
  void (*step)(Connection&, const MigrationPlace&) = nullptr;
};

// The program's migrations in ascending version.
std::span<const Migration> store_migrations();

// The schema version this program brings a database to: its newest
// migration's.
std::int64_t store_schema_version();

// SHA-256 of a script's text.
std::array<std::uint8_t, 32> migration_checksum(std::string_view script);

// Brings the database up to date with `migrations` (ascending versions).
// Fails with Migrate, before running anything, when a recorded migration is
// not completed, when a recorded version is not among `migrations`, or when
// a recorded checksum differs from the script's; a script that fails is
// rolled back with its record and ends the run with Migrate. A recorded
// migration is never run again.
void apply_migrations(Connection& conn, std::span<const Migration> migrations, const MigrationPlace& place = {});

}  // namespace pelorix::store

// Argument records of the database console commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace pelorix::records {

struct InlineDb {
  std::string kind;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> via_session;  // read and type-checked, not used

  static constexpr std::string_view record_name = "InlineDb";
  static const auto& fields() {
    static const auto f = records::fields(
        field("kind", &InlineDb::kind), field("host", &InlineDb::host), field("port", &InlineDb::port),
        field("username", &InlineDb::username), field("password", &InlineDb::password),
        field("database", &InlineDb::database), field("viaSession", &InlineDb::via_session));
    return f;
  }
};

// Neither field given is refused by the command, not by the record.
struct DbConnectArgs {
  std::optional<std::string> asset_id;
  std::optional<InlineDb> inline_db;

  static constexpr std::string_view record_name = "DbConnectArgs";
  static const auto& fields() {
    static const auto f =
        records::fields(field("assetId", &DbConnectArgs::asset_id), field("inline", &DbConnectArgs::inline_db));
    return f;
  }
};

}  // namespace pelorix::records

// Argument records of the session, terminal and layout commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace pelorix::records {

// Neither member is required by its type, so a missing asset reaches the command as an empty
// optional and has to be tested there.
struct ConnectArgs {
  std::optional<std::string> asset_id;
  std::optional<bool> accept_host_key;  // not given counts as false

  static constexpr std::string_view record_name = "ConnectArgs";
  static const auto& fields() {
    static const auto f = records::fields(field("assetId", &ConnectArgs::asset_id),
                                          field("acceptHostKey", &ConnectArgs::accept_host_key));
    return f;
  }
};

struct ProbeArgs {
  std::string host;
  // The width sets the range: 0 to 65535 fits, while 65536 cannot be held. Zero fits too, so this
  // record does not exclude it.
  std::uint16_t port = 0;
  // Empty when no timeout was named, which stays distinct from an explicit 0.
  std::optional<std::uint64_t> timeout_ms;

  static constexpr std::string_view record_name = "ProbeArgs";
  static const auto& fields() {
    static const auto f = records::fields(field("host", &ProbeArgs::host), field("port", &ProbeArgs::port),
                                          field("timeoutMs", &ProbeArgs::timeout_ms));
    return f;
  }
};

struct WriteArgs {
  std::string tab_id;
  std::vector<std::uint8_t> data;  // an array of integers 0..255, never a string
  std::optional<std::string> client_id;

  static constexpr std::string_view record_name = "WriteArgs";
  // Built once, on the first call; it holds member pointers rather than values, so one list serves
  // every WriteArgs.
  static const auto& fields() {
    static const auto f = records::fields(field("tabId", &WriteArgs::tab_id), field("data", &WriteArgs::data),
                                          field("clientId", &WriteArgs::client_id));
    return f;
  }
};

struct LayoutPutArgs {
  std::string data;  // the layout document as JSON text
  // Signed, so the type sets no lower bound at 0.
  std::int64_t revision = 0;

  static constexpr std::string_view record_name = "LayoutPutArgs";
  static const auto& fields() {
    static const auto f =
        records::fields(field("data", &LayoutPutArgs::data), field("revision", &LayoutPutArgs::revision));
    return f;
  }
};

}  // namespace pelorix::records

// The records of port forwarding: a forward's public description, the
// server's conditions for forwarding, and the table entry that ties a
// description to the listener serving its port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace pelorix::forward {

class ForwardListener;

struct ForwardInfo {
  std::string id;
  std::string session_id;  // as the caller passed it
  std::uint16_t listen_port = 0;  // the bound port, also when 0 was asked for
  std::optional<std::string> target_host;  // local forwards only
  std::optional<std::uint16_t> target_port;
  std::string kind;  // "local" or "socks"
  std::int64_t created_at = 0;  // Unix milliseconds

  static constexpr std::string_view record_name = "ForwardInfo";
  static const auto& fields() {
    static const auto f = records::fields(
        records::field("id", &ForwardInfo::id), records::field("sessionId", &ForwardInfo::session_id),
        records::field("listenPort", &ForwardInfo::listen_port),
        records::field("targetHost", &ForwardInfo::target_host),
        records::field("targetPort", &ForwardInfo::target_port), records::field("kind", &ForwardInfo::kind),
        records::field("createdAt", &ForwardInfo::created_at));
    return f;
  }
};

struct PlatformInfo {
  bool available = true;
  std::string platform;
  std::string listen_host;  // where every forward listens

  static constexpr std::string_view record_name = "PlatformInfo";
  static const auto& fields() {
    static const auto f = records::fields(records::field("available", &PlatformInfo::available),
                                          records::field("platform", &PlatformInfo::platform),
                                          records::field("listenHost", &PlatformInfo::listen_host));
    return f;
  }
};

}  // namespace pelorix::forward

namespace pelorix {

// One entry of the forward table. Removing it from the table stops its
// listener; connections it accepted run on until they end.
struct ForwardEntry {
  forward::ForwardInfo info;
  std::shared_ptr<forward::ForwardListener> listener;
};

}  // namespace pelorix

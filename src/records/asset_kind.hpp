// AssetKind: what an asset stands for, and so the kind of the session
// opened on it and of the transport that carries that session (a Docker
// host is reached over SSH, so its transport's kind is Ssh).
//
// The stored and sent kind stays free text: an asset of a kind this server
// does not open is kept and listed exactly as it was written. Code that acts
// on a kind reads the text with records::enum_by_name first, and decides
// with a switch that has no default, so a new kind is a compiler error at
// every place that must choose what to do with it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "records/enum_names.hpp"

namespace pelorix {

enum class AssetKind : std::uint8_t { Ssh, Docker, Winrm, Local, Mysql, Redis };

}  // namespace pelorix

namespace pelorix::records {

template <>
struct EnumNames<AssetKind> {
  static constexpr std::string_view type_name = "AssetKind";
  static constexpr std::array<std::string_view, 6> names{"ssh", "docker", "winrm", "local", "mysql", "redis"};
};

}  // namespace pelorix::records

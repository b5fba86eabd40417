// Argument records of the file, mount and container commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace pelorix::records {

// Kind<std::optional<T>> reads a null as nullopt, so `"backup": null` lands on the same state as a
// backup that was not given.
struct FsWriteArgs {
  std::string session_id;
  std::string path;
  // Held as the base64 text that came in; the record checks that it is a string and does not
  // decode it.
  std::string content_base64;
  std::optional<bool> sudo;    // read and type-checked, not used
  std::optional<bool> backup;  // not given counts as true

  static constexpr std::string_view record_name = "FsWriteArgs";
  static const auto& fields() {
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // call is qualified because plain `fields` here names this member function.
    static const auto f = records::fields(
        field("sessionId", &FsWriteArgs::session_id), field("path", &FsWriteArgs::path),
        field("contentBase64", &FsWriteArgs::content_base64), field("sudo", &FsWriteArgs::sudo),
        field("backup", &FsWriteArgs::backup));
    return f;
  }
};

struct MountCreateArgs {
  std::string session_id;
  std::string remote_path;
  std::string local_point;
  // Read independently of each other: the record accepts a username without a password and the
  // reverse.
  std::optional<std::string> username;
  std::optional<std::string> password;

  static constexpr std::string_view record_name = "MountCreateArgs";
  static const auto& fields() {
    static const auto f = records::fields(
        field("sessionId", &MountCreateArgs::session_id), field("remotePath", &MountCreateArgs::remote_path),
        field("localPoint", &MountCreateArgs::local_point), field("username", &MountCreateArgs::username),
        field("password", &MountCreateArgs::password));
    return f;
  }
};

struct DockerExecArgs {
  std::string session_id;
  std::string container_id;
  std::optional<std::string> cmd;  // replaces the default shell inside the container
  // Read as u16, so 65535 is the largest value taken; 65536 fails as an invalid value and 80.0 as
  // an invalid type, since a fraction is not an integer here.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> client_id;

  static constexpr std::string_view record_name = "DockerExecArgs";
  static const auto& fields() {
    static const auto f = records::fields(
        field("sessionId", &DockerExecArgs::session_id), field("containerId", &DockerExecArgs::container_id),
        field("cmd", &DockerExecArgs::cmd), field("cols", &DockerExecArgs::cols), field("rows", &DockerExecArgs::rows),
        field("clientId", &DockerExecArgs::client_id));
    return f;
  }
};

struct DockerActionArgs {
  std::string session_id;
  std::string container_id;
  // Plain text rather than an Enumeration, so the record accepts any string as the action.
  std::string action;
  std::optional<std::string> new_name;

  static constexpr std::string_view record_name = "DockerActionArgs";
  static const auto& fields() {
    static const auto f = records::fields(
        field("sessionId", &DockerActionArgs::session_id), field("containerId", &DockerActionArgs::container_id),
        field("action", &DockerActionArgs::action), field("newName", &DockerActionArgs::new_name));
    return f;
  }
};

}  // namespace pelorix::records

// Archives on a session's target: unpacking one beside itself, and packing a
// file or directory into /tmp, copying it to the server host and deleting it
// there again. Both run one shell line through the transport's exec (which,
// over SSH, holds the connection's lock for the whole run) with a 600 s limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/runtime.hpp"
#include "session/registry.hpp"

namespace pelorix {
class EventEmitter;
}

namespace pelorix::files {

inline constexpr std::chrono::seconds kArchiveTimeout{600};

// Unpacks `path` into "<parent>/<stem>" and replies that directory. BadParam
// for an empty id or an unknown kind (nothing is run then); Sftp
// "解压失败：{stderr}{stdout}" when the line does not exit with 0.
awaitable<std::string> archive_extract(const session::SessionRegistry& reg, std::string session_id, std::string path);

// Packs `remote_path` into "/tmp/pelorix-pack-<id>.tar.gz", downloads it to
// `local_path` (progress events for that copy only) and removes the remote
// archive whatever the copy's outcome. Replies the archive's byte count; Sftp
// "远端打包失败：{stderr}{stdout}" when tar fails (its leftover stays).
awaitable<std::uint64_t> archive_pack_download(const session::SessionRegistry& reg, EventEmitter* emitter,
                                               std::string session_id, std::string remote_path,
                                               std::string local_path);

}  // namespace pelorix::files

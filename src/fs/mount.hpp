// sshfs mounts on the server host. The host's mount table is the only
// record of them: nothing is stored, and every listing reads it afresh.
// The programs get fixed argument lists and no credentials; whatever ssh
// needs (keys, known hosts) is the host's own configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::mounts {

struct MountInfo {
  std::string id;                         // "" for a mount found in the listing
  std::string local_point;
  std::string remote;
  std::optional<std::string> session_id;  // none for a mount found in the listing
  std::int64_t created_at = 0;            // Unix ms; 0 for a mount found in the listing
};

// {id, localPoint, remote, sessionId, createdAt}, every key present.
json mount_info_to_json(const MountInfo& info);

// The mounts named by a listing: Linux mount-table lines of type
// fuse.sshfs, macOS lines of osxfuse or macfuse, and drive-letter pairs
// with a UNC share (Z: \\host\share). Lines that are empty, start with
// "New connections" or hold "命令" or "---" are skipped.
std::vector<MountInfo> detect_sshfs_mounts(std::string_view listing);

// BadParam unless both are non-empty and neither starts with "-", which
// sshfs would take as an option (-oProxyCommand=... runs a command on this
// host), and neither holds a NUL byte.
void check_mount_arguments(std::string_view remote, std::string_view point);

// Runs `sshfs remote point -o reconnect -o ServerAliveInterval=30`.
// Unsupported when sshfs is not installed, Io when it cannot start,
// Internal "sshfs 失败: {stderr}{stdout}" when it fails.
awaitable<void> sshfs_mount(std::string remote, std::string point);

// Runs `fusermount -u point`. Io when it cannot start (not installed
// included), Internal "fusermount 失败: {stderr}" when it fails.
awaitable<void> fusermount_unmount(std::string point);

// The sshfs mounts of the host's mount table, in its order. Io when the
// listing cannot be run.
awaitable<std::vector<MountInfo>> list_sshfs_mounts();

}  // namespace pelorix::mounts

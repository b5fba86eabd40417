// LocalFs: the server host's own files through the RemoteFs interface.
// Stateless; every operation runs on the blocking pool and every path
// first goes through local_expand_tilde.
#pragma once

#include "transport/remote_fs.hpp"

namespace pelorix {

class LocalFs final : public RemoteFs {
 public:
  awaitable<std::vector<RemoteFileEntry>> list(std::string path) override;
  awaitable<std::string> read(std::string path, std::uint64_t max_bytes) override;
  awaitable<void> write(std::string path, std::string data, bool backup) override;
  awaitable<void> mkdir(std::string path) override;
  awaitable<void> rename(std::string from, std::string to) override;
  awaitable<void> remove(std::string path, bool is_dir) override;
  awaitable<void> chmod(std::string path, std::uint32_t mode) override;
  awaitable<std::string> hash(std::string path, std::string algorithm) override;
  awaitable<bool> exists(std::string path) override;
  awaitable<std::uint64_t> size(std::string path) override;
  bool size_is_cheap() const override { return true; }
  awaitable<std::unique_ptr<RemoteReader>> open_read(std::string path) override;
  awaitable<std::unique_ptr<RemoteWriter>> open_write(std::string path, bool append) override;
};

// The server host's file at exactly `path` (no "~" expansion): what the
// transfers copy from and to. The same blocking-pool jobs as LocalFs; Io
// with the system's message on failure.

// The file's length, following symbolic links.
awaitable<std::uint64_t> host_file_length(std::string path);
// Opened for reading from byte `offset` on; `size()` is the whole length.
awaitable<std::unique_ptr<RemoteReader>> host_open_read(std::string path, std::uint64_t offset);
// Created with mode 666 before the umask when missing; appended to, or
// else truncated. Parent directories are not created.
awaitable<std::unique_ptr<RemoteWriter>> host_open_write(std::string path, bool append);

}  // namespace pelorix

// SftpFs: the RemoteFs of an SSH target, over the transport's one SFTP
// session. It adds to the bare protocol: "~" expansion against the remote
// home, listings in the shared entry form and order, a size limit on
// whole-file reads, a backup copy before overwriting, digests computed from
// the file's bytes, and pipelined stream objects for chunked transfers.
// It holds no lock: concurrent operations share the session, whose replies
// are matched by request id.
#pragma once

#include <memory>
#include <string>

#include "transport/remote_fs.hpp"
#include "transport/sftp/client.hpp"

namespace pelorix {

class SftpFs : public RemoteFs {
 public:
  explicit SftpFs(std::shared_ptr<sftp::SftpClient> session);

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

  // `path` with a leading "~" replaced by the remote home (asked of the
  // server on every call); other paths unchanged. BadParam "路径含有空字符"
  // for a path holding a NUL byte; `Sftp` "无法确定远端家目录: {}" when the
  // home cannot be learned. Every operation takes its paths from here.
  awaitable<std::string> sftp_resolve_path(std::string path);

 private:
  awaitable<void> make_backup(const std::string& path);
  std::shared_ptr<sftp::SftpClient> session_;
};

}  // namespace pelorix

// WinRmFs: the file system of a WinRM target. There is no file protocol
// underneath: each operation is one short PowerShell script through the
// transport's client, paths go in as single-quoted literals, contents as
// Base64 in the script or its output, listings come back as JSON. Whole-file
// reads and writes are bounded; streams and permissions are not offered.
#pragma once

#include <memory>
#include <string>

#include "transport/remote_fs.hpp"
#include "transport/winrm/winrm_client.hpp"
#include "transport/winrm/winrm_transport.hpp"

namespace pelorix::winrm {

inline constexpr std::size_t kWinRmWriteLimit = 49152;

class WinRmFs final : public RemoteFs {
 public:
  WinRmFs(std::string host, std::shared_ptr<WinRmClient> client, std::shared_ptr<TrackedDirectory> cwd);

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

  // Runs one file script (UTF-8 output prefix added, no time bound) and
  // answers its trimmed output; a non-zero exit is Sftp with the target's
  // error text.
  awaitable<std::string> run_script(std::string script);

 private:
  std::string host_;
  std::shared_ptr<WinRmClient> client_;
  std::shared_ptr<TrackedDirectory> cwd_;
};

// Milliseconds since the Unix epoch of an RFC 3339 date-time, 0 when the
// text is not one.
std::int64_t rfc3339_to_ms(std::string_view text);

// The entries of a listing's JSON answer, joined to `path` and sorted.
std::vector<RemoteFileEntry> winrm_listing(std::string_view json_text, std::string_view path);

}  // namespace pelorix::winrm

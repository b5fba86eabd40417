#include "fs/transfer.hpp"

#include <span>
#include <vector>

#include "fs/progress.hpp"
#include "fs/session_fs.hpp"
#include "base/path_argument.hpp"
#include "store/ids.hpp"
#include "transport/local_fs.hpp"

namespace pelorix::files {
namespace {

// Fills `buf` from `from` as far as it goes: a remote reader hands over one
// reply at a time, and the local side should see whole pieces. Short only
// at the end of `from`.
awaitable<std::size_t> fill_piece(RemoteReader& from, std::span<char> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    const std::size_t n = co_await from.read(buf.subspan(have));
    if (n == 0) break;
    have += n;
  }
  co_return have;
}

// Pumps `from` into `to` until the end of `from`, then finishes `to`.
// `transferred` starts at what the destination already holds.
awaitable<std::uint64_t> copy_stream(RemoteReader& from, RemoteWriter& to, EventEmitter* emitter, FsProgress progress) {
  std::vector<char> buf(kTransferPiece);
  ProgressThrottle throttle(ProgressThrottle::Clock::now());
  for (;;) {
    const std::size_t n = co_await fill_piece(from, std::span<char>(buf));
    if (n == 0) break;
    co_await to.write(std::string_view(buf.data(), n));
    progress.transferred += n;
    if (throttle.due(ProgressThrottle::Clock::now())) fs_emit_progress(emitter, progress);
  }
  co_await to.finish();
  progress.done = true;
  fs_emit_progress(emitter, progress);
  co_return progress.transferred;
}

// The resume offset: the remote size when it is a proper prefix's length.
awaitable<std::uint64_t> resume_offset(RemoteFs& fs, const std::string& remote_path, std::uint64_t total) {
  std::uint64_t remote = 0;
  try {
    remote = co_await fs.size(remote_path);
  } catch (...) {
    co_return 0;  // missing or unreadable: start over
  }
  co_return remote > 0 && remote < total ? remote : 0;
}

}  // namespace

awaitable<std::uint64_t> transfer_upload(const session::SessionRegistry& reg, EventEmitter* emitter,
                                         std::string session_id, std::string local_path, std::string remote_path,
                                         bool resume) {
  auto fs = co_await session_fs(reg, session_id);
  check_path_argument(local_path);
  const std::uint64_t total = co_await host_file_length(local_path);
  FsProgress progress{store::store_new_id(), 0, total, false};

  if (resume) {
    progress.transferred = co_await resume_offset(*fs, remote_path, total);
  }
  auto local = co_await host_open_read(local_path, progress.transferred);
  auto remote = co_await fs->open_write(remote_path, progress.transferred > 0);

  co_return co_await copy_stream(*local, *remote, emitter, std::move(progress));
}

awaitable<std::uint64_t> transfer_download(const session::SessionRegistry& reg, EventEmitter* emitter,
                                           std::string session_id, std::string remote_path, std::string local_path) {
  auto fs = co_await session_fs(reg, session_id);
  check_path_argument(local_path);
  FsProgress progress{store::store_new_id(), 0, 0, false};

  auto remote = co_await fs->open_read(remote_path);
  progress.total = remote->size();
  auto local = co_await host_open_write(local_path, false);

  co_return co_await copy_stream(*remote, *local, emitter, std::move(progress));
}

}  // namespace pelorix::files

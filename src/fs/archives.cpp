#include "fs/archives.hpp"

#include <exception>

#include "fs/archive_commands.hpp"
#include "fs/session_fs.hpp"
#include "fs/transfer.hpp"
#include "base/error.hpp"
#include "base/peer_text.hpp"
#include "base/white_space.hpp"
#include "store/ids.hpp"
#include "transport/remote_fs.hpp"

namespace pelorix::files {
namespace {

bool exited_cleanly(const ExecOutput& out) { return out.exit_code && *out.exit_code == 0; }

// What the target said about a failed line: its error text, then its
// output, as a peer's bytes (the program may write megabytes of anything).
// peer_text keeps at most kPeerTextBytes of its input, so only that much
// more than it is taken, enough for it to see the text goes on.
[[noreturn]] void throw_exec_failure(std::string_view what, const ExecOutput& out) {
  constexpr std::size_t kTaken = kPeerTextBytes + 1;
  std::string said(trim_white_space(out.stderr_text).substr(0, kTaken));
  said += trim_white_space(out.stdout_text).substr(0, kTaken - said.size());
  throw AppError(ErrorKind::Sftp, std::string(what) + peer_text(said));
}

awaitable<ExecOutput> run_line(Transport& transport, std::string line) {
  co_return co_await transport.exec(std::move(line), kArchiveTimeout);
}

}  // namespace

awaitable<std::string> archive_extract(const session::SessionRegistry& reg, std::string session_id, std::string path) {
  require_session_id(session_id);
  auto transport = session_transport_of(reg, session_id);
  auto [parent, name] = fs_parent_dir(path);
  std::string dest = parent + "/" + fs_archive_stem(name);
  std::string line = fs_extract_command(name, path, dest);

  ExecOutput out = co_await run_line(*transport, std::move(line));
  if (!exited_cleanly(out)) throw_exec_failure("解压失败：", out);
  co_return dest;
}

awaitable<std::uint64_t> archive_pack_download(const session::SessionRegistry& reg, EventEmitter* emitter,
                                               std::string session_id, std::string remote_path,
                                               std::string local_path) {
  require_session_id(session_id);
  auto transport = session_transport_of(reg, session_id);
  const std::string archive = "/tmp/pelorix-pack-" + store::store_new_id() + ".tar.gz";

  ExecOutput out = co_await run_line(*transport, fs_compress_command(remote_path, archive));
  if (!exited_cleanly(out)) throw_exec_failure("远端打包失败：", out);

  std::uint64_t bytes = 0;
  std::exception_ptr failure;
  try {
    bytes = co_await transfer_download(reg, emitter, std::move(session_id), archive, std::move(local_path));
  } catch (...) {
    failure = std::current_exception();
  }
  // The archive is ours alone (a fresh id): remove it even after a failed
  // copy, through the transport this call began with.
  try {
    auto fs = co_await transport->fs();
    co_await fs->remove(archive, false);
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
  co_return bytes;
}

}  // namespace pelorix::files

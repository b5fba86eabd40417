// Streamed copies between a file of the server host and a file of a
// session's target, in pieces of up to 2 MiB, each written completely
// before the next is read; progress goes to every event subscriber (fs/progress.hpp).
// The server-host path is used exactly as given (not confined, nothing
// joined, no parent created). A failed copy leaves what it wrote so far: a
// partial remote file after an upload (which `resume` continues), a partial
// local file after a download.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime.hpp"
#include "session/registry.hpp"

namespace pelorix {
class EventEmitter;
}

namespace pelorix::files {

// Each server-host read or write is a job on the blocking pool, two thread
// hand-offs; at 256 KiB a piece those were most of what a busy machine
// made a transfer wait for.
inline constexpr std::size_t kTransferPiece = 2u << 20;

// Copies `local_path` to `remote_path`; the reply is the bytes now at the
// destination counted from the file's start. With `resume`, a remote file of
// n bytes where 0 < n < local length is appended to from byte n; any other
// size (or a failed size query) sends the whole file again.
awaitable<std::uint64_t> transfer_upload(const session::SessionRegistry& reg, EventEmitter* emitter,
                                         std::string session_id, std::string local_path, std::string remote_path,
                                         bool resume);

// Copies `remote_path` to `local_path` (created or truncated, mode 666 before
// the umask). The remote file is opened first, so a missing one leaves no
// local file behind. The reply is the bytes written.
awaitable<std::uint64_t> transfer_download(const session::SessionRegistry& reg, EventEmitter* emitter,
                                           std::string session_id, std::string remote_path, std::string local_path);

}  // namespace pelorix::files

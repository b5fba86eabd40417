/*
 * Runs sshfs, fusermount and mount on the host and turns mount listings into MountInfo records.
 * Arguments go to the programs as separate vector elements, and only the listing uses a shell,
 * with a fixed line. The listing parser works on plain text and tries the Windows and the Unix
 * line forms on each line, without asking which system produced it. Start failures and failed runs
 * are reported as AppError kinds.
 */
#include "fs/mount.hpp"

#include <errno.h>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/peer_text.hpp"
#include "base/path_argument.hpp"
#include "base/white_space.hpp"
#include "transport/host_program.hpp"

namespace pelorix::mounts {
namespace {

// A fixed ASCII set, which gives the same answer in any locale and for bytes of multi-byte
// characters, where std::isspace may not.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words are views into the line, so they are valid only as long as its text is.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "é:" is three bytes
// but counts as 2.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A listing tells neither id, session nor creation time, so these stay empty, null and 0.
MountInfo listed(std::string_view point, std::string_view remote) {
  return MountInfo{"", std::string(point), std::string(remote), std::nullopt, 0};
}

// A Windows drive-mapping listing: "Z:" followed by a UNC share.
void add_drive_pairs(std::string_view line, std::vector<MountInfo>& out) {
  auto words = words_of(line);
  // Written as i + 1 < size because size() - 1 would wrap around on an empty line. Every
  // neighbouring pair is tried, so a status word before the drive does no harm: in "OK Z:
  // \\srv\share" the second pair matches.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::string_view drive = words[i], share = words[i + 1];
    if (char_count(drive) == 2 && drive.back() == ':' && share.size() > 1 && share.starts_with("\\\\"))
      out.push_back(listed(drive, share));
  }
}

// "source on point type fuse.sshfs (...)" (Linux) or
// "source on point (osxfuse, ...)" (macOS).
void add_mount_table_line(std::string_view line, std::vector<MountInfo>& out) {
  auto on = line.find(" on ");
  if (on == std::string_view::npos) return;
  std::string_view source = line.substr(0, on), rest = line.substr(on + 4);
  // The point is cut out by position, not by words, so spaces in it survive: "u@h:/d on /mnt/my
  // dir type fuse.sshfs (rw)" gives "/mnt/my dir" from "u@h:/d".
  if (auto type = rest.find(" type fuse.sshfs"); type != std::string_view::npos) {
    out.push_back(listed(rest.substr(0, type), source));
    return;
  }
  std::string lower = ascii_lower(rest);
  if (lower.find("osxfuse") == std::string::npos && lower.find("macfuse") == std::string::npos) return;
  // The point ends before the option list's " ("; when there is none, find gives npos and the
  // whole rest is taken.
  out.push_back(listed(trim_white_space(rest.substr(0, rest.find(" ("))), source));
}

std::string trimmed_text(const std::string& bytes) { return std::string(trim_white_space(utf8_lossy(bytes))); }

}  // namespace

json mount_info_to_json(const MountInfo& m) {
  return json{{"id", m.id},
              {"localPoint", m.local_point},
              {"remote", m.remote},
              {"sessionId", m.session_id ? json(*m.session_id) : json(nullptr)},
              {"createdAt", m.created_at}};
}

std::vector<MountInfo> detect_sshfs_mounts(std::string_view listing) {
  std::vector<MountInfo> out;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    // Drops the heading, column titles and ruler of a Windows listing before either reader sees
    // them.
    if (line.empty() || line.starts_with("New connections") || line.find("命令") != std::string_view::npos ||
        line.find("---") != std::string_view::npos)
      continue;
    add_drive_pairs(line, out);
    add_mount_table_line(line, out);
  }
  return out;
}

// Neither sshfs_mount nor fusermount_unmount calls this, so it has to run before them. A leading
// "-" is refused because the programs would read such an argument as an option.
void check_mount_arguments(std::string_view remote, std::string_view point) {
  if (remote.empty() || point.empty()) throw AppError(ErrorKind::BadParam, "挂载点与远端路径不能为空");
  if (remote.starts_with('-') || point.starts_with('-'))
    throw AppError(ErrorKind::BadParam, "挂载点与远端路径不能以 - 开头");
  check_path_argument(remote);
  check_path_argument(point);
}

awaitable<void> sshfs_mount(std::string remote, std::string point) {
  std::vector<std::string> args{std::move(remote), std::move(point), "-o", "reconnect", "-o", "ServerAliveInterval=30"};
  auto run = co_await run_host_program("sshfs", std::move(args));
  // Must precede the general check below, which would otherwise report a missing program as a
  // plain Io error without the install hint.
  if (run.start_errno == ENOENT)
    throw AppError(ErrorKind::Unsupported, "未找到 sshfs：请先安装（Debian/Ubuntu: apt install sshfs）");
  if (run.start_errno != 0) throw AppError(ErrorKind::Io, run.start_error);
  // What sshfs says carries what the server sent (its banner, its refusals).
  if (!run.succeeded()) throw_internal("sshfs 失败: " + peer_text(trimmed_text(run.err) + trimmed_text(run.out)));
}

awaitable<void> fusermount_unmount(std::string point) {
  std::vector<std::string> args{"-u", std::move(point)};
  auto run = co_await run_host_program("fusermount", std::move(args));
  // A start failure is tested first, as it means the program never ran and has no error output to
  // quote.
  if (run.start_errno != 0) throw AppError(ErrorKind::Io, run.start_error);
  if (!run.succeeded()) throw_internal("fusermount 失败: " + trimmed_text(run.err));
}

awaitable<std::vector<MountInfo>> list_sshfs_mounts() {
  // The pattern names the same three markers add_mount_table_line looks for, so a new one has to
  // be added in both places. grep exits with 1 when nothing matches; "|| true" turns that ordinary
  // case into exit 0.
  std::vector<std::string> args{"-c", "mount | grep -iE 'fuse.sshfs|osxfuse|macfuse' || true"};
  auto run = co_await run_host_program("sh", std::move(args));
  if (run.start_errno != 0) throw AppError(ErrorKind::Io, run.start_error);
  co_return detect_sshfs_mounts(utf8_lossy(run.out));
}

}  // namespace pelorix::mounts

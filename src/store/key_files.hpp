// Private-key files on the server's own file system: reading one by path
// for the client, and saving pasted key text under the data directory.
//
// A key file the server saved is named by its path relative to the data
// directory ("keys/<ULID>.pem"), and every relative key path is taken
// against the data directory in use: a data directory that is restored
// elsewhere, moved, or used by a server started from another working
// directory still finds its keys.
//
// A path comes from the browser, so the reader refuses what is no key file
// yet readable by the server: kernel and device files (/proc/self/environ
// reports size 0 and would hand out the process environment) and the
// store's own database files. Every place that reads a key file by path
// goes through store_read_key_file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::store {

inline constexpr std::size_t kKeyFileMaxBytes = 65536;

// Whether a key file is read through symbolic links. A read for a sync
// export follows none: the path was chosen here, but a link on it may have
// been pointed elsewhere since (at a host key, say), and the text would
// leave the server.
enum class KeyFileLinks : std::uint8_t { Follow, Refuse };

// The file a stored key path names: an absolute path as it is, a relative
// one under `data_dir` (which may itself be relative to the working
// directory). No "~" expansion.
std::filesystem::path store_resolve_key_path(std::string_view path, const std::filesystem::path& data_dir);

// The form a key path is stored in: a path to a file inside `data_dir`
// (absolute, or relative to `working_dir`, lexically) relative to it;
// nullopt for a path that leads elsewhere. Used to carry rows made before
// key paths were kept relative.
std::optional<std::string> store_key_path_inside(std::string_view path, const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& working_dir);

// Blocking. The file's text unchanged. The path is resolved with
// store_resolve_key_path. With Follow, links are followed and the resolved
// target is what is checked; with Refuse, no part of the path below the data
// directory (for a relative path) or below / (for an absolute one) may be a
// symbolic link ("路径经过符号链接，导出时不读取"). Io with the system's text
// when it cannot be resolved or opened, is a directory, or is not valid
// UTF-8; BadParam for a path holding a NUL byte, a target under /proc, /sys
// or /dev, a file that is not a regular file, the database files data.db* of
// `data_dir`, and a file over kKeyFileMaxBytes ("文件超过 64KB，不是私钥").
std::string store_read_key_file(const std::string& path, const std::filesystem::path& data_dir,
                                KeyFileLinks links = KeyFileLinks::Follow);

// Blocking. Creates `data_dir`/keys (0700, with missing parents), then
// refuses an empty `trimmed` with BadParam "私钥内容为空", then writes
// `trimmed` plus one line feed to a new file <ULID>.pem there, created
// exclusively with mode 0600 and never through a link. Returns the file's
// path relative to `data_dir` ("keys/<ULID>.pem"), the form it is stored
// in. Io on failure; a file whose write failed is removed.
std::filesystem::path store_save_key_file(const std::filesystem::path& data_dir, std::string_view trimmed);

}  // namespace pelorix::store

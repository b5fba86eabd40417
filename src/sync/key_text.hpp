// Key files that leave the server inside a bundle. An export opens only
// paths this server's own user chose (a path from a peer would hand the
// token holder any file the server can read, its host keys included); even
// those are read only as regular files through the shared key-file reader,
// and sent only when their text looks like a private key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelorix::sync {

// True when the text, after an optional UTF-8 byte-order mark and leading
// white space, starts with the header line of a private key: any
// "-----BEGIN … PRIVATE KEY-----" (PKCS#1/#8, OpenSSH, EC, DSA, encrypted),
// "---- BEGIN SSH2 … PRIVATE KEY ----", or "PuTTY-User-Key-File-2:" / "-3:".
bool looks_like_private_key(std::string_view text);

// Blocking. The file's text through store_read_key_file, following no
// symbolic link (its errors unchanged); BadParam "文件内容不像私钥" for a
// readable file that is no key.
std::string read_private_key_file(const std::string& path, const std::filesystem::path& data_dir);

}  // namespace pelorix::sync

// Directory work on the server host that must not be turned by symbolic
// links: a link found inside a tree is removed itself, never entered, so a
// link planted in a staging item cannot make a removal reach outside it.
// Blocking; callers run it on the blocking pool.
#pragma once

#include <filesystem>

namespace pelorix {

// Removes `name` inside the open directory `dir_fd`: a file or link is
// unlinked, a directory emptied depth first and removed. Returns 0, or the
// errno of the first failure (ENOENT when `name` does not exist); what
// could be removed before a failure is gone.
int remove_tree_at(int dir_fd, const char* name);

// `path` as an open directory (O_DIRECTORY, close-on-exec); with
// `no_follow`, a link in its last component is refused (ELOOP or ENOTDIR).
// Returns -1 with errno set on failure.
int open_directory(const std::filesystem::path& path, bool no_follow);

// Creates `path` and its missing parents with mode 0700 (before the umask);
// an existing directory is left as it is. Throws std::filesystem_error.
void create_private_directories(const std::filesystem::path& path);

}  // namespace pelorix

/*
 * Removal walks from one open directory descriptor to the next by single names, so a parent
 * renamed meanwhile cannot divert it; creation climbs to an existing ancestor, then makes
 * directories downwards.
 */
#include "base/file_tree.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace pelorix {

int remove_tree_at(int dir_fd, const char* name) {
  if (unlinkat(dir_fd, name, 0) == 0) return 0;
  // Linux answers EISDIR for a directory; anything else is final.
  if (errno != EISDIR) return errno;
  // The entry may have become a link since the unlink attempt; O_NOFOLLOW then fails the open.
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    return e;
  }
  int first = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0 && first == 0) first = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    int r = remove_tree_at(dirfd(dir), entry->d_name);
    if (r != 0 && first == 0) first = r;
  }
  closedir(dir);
  // After a child failed this usually gives ENOTEMPTY, but `first` keeps the child's error.
  if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && first == 0) first = errno;
  return first;
}

int open_directory(const std::filesystem::path& path, bool no_follow) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
}

void create_private_directories(const std::filesystem::path& path) {
  if (mkdir(path.c_str(), 0700) == 0) return;
  int e = errno;
  if (e == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    create_private_directories(path.parent_path());
    if (mkdir(path.c_str(), 0700) == 0) return;
    e = errno;
  }
  struct stat st {};
  // stat follows links, so a link to a directory counts as existing.
  if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw std::filesystem::filesystem_error("mkdir", path, std::error_code(e, std::generic_category()));
}

}  // namespace pelorix

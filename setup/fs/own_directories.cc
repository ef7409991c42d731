/*
 * Keeps the product's directories as paths in one static list and matches a directory descriptor
 * against each by device and inode.
 */
#include "setup/fs/own_directories.h"

#include <sys/stat.h>

#include <utility>

#include "setup/fs/writer_open.h"

namespace {

std::vector<std::string>& ownDirectories() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace

void setOwnDirectories(std::vector<std::string> paths) { ownDirectories() = std::move(paths); }

bool isOwnDirectory(int dirfd) {
  struct stat here;
  if (::fstat(dirfd, &here) != 0) return false;
  for (const std::string& path : ownDirectories()) {
    struct stat st;
    // A path that fails stat or is no directory is skipped.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && sameFile(st, here)) return true;
  }
  return false;
}

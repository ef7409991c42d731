/*
 * Opens a regular file for reading, as a descriptor or as a stream, through openLooked, and reads
 * the umask.
 */
#include "setup/fs/open_regular.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "setup/fs/writer_open.h"

UniqueFd openRegularFd(const std::string& path) {
  struct stat st;
  return openLooked(path, O_RDONLY, 0, &st);
}

UniqueFile openRegularFile(const std::string& path) {
  UniqueFd fd = openRegularFd(path);
  if (!fd) return nullptr;
  UniqueFile file(::fdopen(fd.get(), "r"));
  if (file) fd.release();
  return file;
}

mode_t currentUmask() {
  // The umask can only be read by setting it, so the old mask goes straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

/*
 * Writes the whole text to the path through a file replacer opened in place, printing an error and
 * returning 1 if opening, writing or committing fails, and 0 otherwise.
 */
#include "setup/write_file.h"

#include "setup/fs/file_replacer.h"
#include "setup/fs/open_regular.h"
#include "setup/output.h"

int write_file(const char* path, const std::string& text, bool owner_read_only) {
  std::string err;
  FileReplacer file(path, FileReplacer::Placement::kInPlace);
  // The mode is 0400 less the creation mask, so with umask 022 it stays 0400.
  bool opened = file.open(&err, 0400 & ~currentUmask(),
                          owner_read_only ? FileReplacer::Metadata::kForceMode : FileReplacer::Metadata::kKeep);
  printDebug("filedes=%d", file.descriptor());
  if (!opened) {
    printError(L"Failed to open outfile '%s':%s\n", path, err.c_str());
    return 1;
  }
  // The commit runs only after the write succeeds.
  if (!file.write(text, &err) || !file.commit(&err)) {
    printError(L"Failed to write outfile '%s':%s\n", path, err.c_str());
    return 1;
  }
  printDebug("bytes: %zu", text.size());
  printDebug("File written");
  return 0;
}

// Opening an existing file for reading that must be a regular file.
//
// openRegularFd opens the path (links followed) by the look-open-recheck of
// writer_open.h: a directory fails with EISDIR, a FIFO, device node or
// socket with EINVAL, without blocking or reading from it, and a device is
// never opened. No descriptor (or null) with errno set on failure.
#pragma once

#include <sys/types.h>

#include <string>

#include "setup/fs/unique_fd.h"

UniqueFd openRegularFd(const std::string& path);
UniqueFile openRegularFile(const std::string& path);

// The process's file-creation mask (read without changing it for good).
mode_t currentUmask();

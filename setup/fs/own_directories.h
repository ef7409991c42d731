// The product's own directories: the only ones where the writers' temporary
// names are made by the tool alone, so the only ones where taking a lock
// removes what a killed run left (dir_lock.h). In every other directory a
// run removes nothing but what it made itself.
//
// - setOwnDirectories(paths) names them, once the run knows where they are
//   (the working directory may come from the command line). Until then, or
//   with an empty list, no directory is the product's own.
// - isOwnDirectory(dirfd) compares the directory itself (device and inode)
//   with each named path as it stands when asked, links followed: the same
//   directory reached by another name, a link or a bind mount is the same
//   one; a directory below a named one, or one a link in it leads to, is
//   not.
#pragma once

#include <string>
#include <vector>

void setOwnDirectories(std::vector<std::string> paths);
bool isOwnDirectory(int dirfd);

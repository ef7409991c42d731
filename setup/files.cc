/*
 * Tells which products are installed by stat on fixed paths. Gives the working directory
 * (workDirOverride when set, else the default) and the paths built on it, and names the product's
 * own directories once. workingDirOrReport and workingPath wrap getServerWorkingDir so that every
 * caller prints the same error when it is absent. md5_hex hashes bytes through OpenSSL's
 * EVP_Digest.
 */
#include "setup/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "setup/fs/own_directories.h"
#include "setup/output.h"
#include "setup/settings.h"

namespace {
bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}
}  // namespace

bool isStandaloneAgentInstall() {
  return exists("/etc/pelagent/agent_config") && !exists("/usr/sbin/tavrik/bin/kzp") &&
         !exists("/usr/sbin/tavrik/bin/kzpserver");
}
bool isServerInstalled() { return exists("/usr/sbin/tavrik/bin/kzpserver"); }
bool isAgentInstalled() { return exists("/usr/sbin/tavrik/bin/kzp"); }
bool isConsoleInstalled() { return exists("/usr/sbin/tavrik-orrin-console"); }
bool isDriverOnlyInstall() { return exists("/usr/sbin/zelt") && !exists("/usr/sbin/tavrik"); }

std::optional<std::string> getServerWorkingDir(int /*product*/) {
  // Callers report an absent directory as their own error.
  try {
    // Copying the override or building the default string may throw bad_alloc, which is the only
    // way to reach nullopt.
    return workDirOverride ? *workDirOverride : std::string("/usr/sbin/tavrik");
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void claimProductDirectories() {
  std::vector<std::string> dirs = {kAgentConfigDir};
  // Without a working directory, only the agent configuration directory is named.
  if (std::optional<std::string> work = getServerWorkingDir(kProductServer)) {
    dirs.push_back(*work + "/" + kConfigDirName);
    dirs.push_back(*work + "/" + kKeyDirName);
  }
  setOwnDirectories(std::move(dirs));
}

// Any stat failure, a refused search as well as absence, gives 0.
int pathExists(const char* path) { return exists(path) ? 1 : 0; }
int fileExists(const char* path) { return pathExists(path); }

std::optional<std::string> workingDirOrReport(int product, const wchar_t* noDirText) {
  std::optional<std::string> dir = getServerWorkingDir(product);
  if (!dir && noDirText) printError(noDirText);
  return dir;
}

std::optional<std::string> workingPath(int product, const char* name, const wchar_t* noDirText) {
  std::optional<std::string> dir = workingDirOrReport(product, noDirText);
  if (!dir) return std::nullopt;
  return *dir + "/" + name;
}

std::string md5_hex(const void* data, int length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A zero or negative length hashes no bytes. MD5 sets size to 16, so the loop writes 32 digits,
  // the high nibble first: the byte 0xa5 becomes "a5".
  EVP_Digest(data, length > 0 ? static_cast<std::size_t>(length) : 0, digest, &size, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

int returnZero(const char*, void*) { return 0; }

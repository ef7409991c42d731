/*
 * Makes the files that replace others and gives them their names. A copy starts unnamed
 * (O_TMPFILE) or under a random temporary name, receives its bytes, and place() syncs it, links or
 * renames it onto the target, then syncs the directory. While a temporary name exists the ending
 * signals stay held through held_, so a catchable signal can't strand one; removeStrayCopies
 * clears what SIGKILL leaves. dir_ is borrowed and must stay open through place() and destruction.
 * A non-empty name_ is a name the destructor removes, except for an adopted file.
 */
#include "setup/fs/new_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "setup/fs/write_all.h"
#include "setup/fs/writer_open.h"

namespace {

// Each attempt draws a fresh name; EEXIST moves on to the next one, and any other error stops at
// once.
constexpr int kNameAttempts = 100;
constexpr char kTemporaryPrefix[] = ".tavrik-";
constexpr std::size_t kTemporaryLetters = 6;

// Of fixed length: the name replaced may already use all the bytes a
// directory entry holds.
std::string randomName() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator for the whole process, seeded once; a name that collides is caught by O_EXCL or
  // linkat's EEXIST and another is drawn.
  static std::mt19937 generator{std::random_device{}()};
  // kChars holds 62 characters plus its NUL, so sizeof is 63 and pick runs over indexes 0 to 61,
  // never reaching the NUL.
  std::uniform_int_distribution<int> pick(0, sizeof(kChars) - 2);
  std::string name(kTemporaryPrefix);
  for (std::size_t i = 0; i < kTemporaryLetters; ++i) name += kChars[pick(generator)];
  return name;
}

bool fail(std::string* err) { return failWith(err, errno); }

bool hasEffectiveCapability(int cap) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Version 3 reads the sets as 32-bit words: capability 34 is bit 2 of word 1. A failing capget
  // counts as not having it.
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// linkat with AT_EMPTY_PATH names an unnamed file with that capability (or
// on kernels that let its opener do so); without it, only the file's link
// under /proc can.
bool unnamedCanBeNamed() {
  // Decided once per process; a searchable /proc/self/fd stands for the /proc route that
  // linkUnnamed falls back to.
  static const bool can = hasEffectiveCapability(CAP_DAC_READ_SEARCH) || ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

bool linkUnnamed(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  // Only ENOENT or EPERM, as AT_EMPTY_PATH gives without the capability, lead to the /proc link,
  // which follows the descriptor to the open file.
  if (errno != ENOENT && errno != EPERM) return false;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

bool isTemporaryName(const std::string& name) {
  const std::size_t prefix = sizeof kTemporaryPrefix - 1;
  // The length must be exact: ".tavrik-ab12CD" matches, while ".tavrik-ab12C" or a seventh letter
  // does not.
  if (name.size() != prefix + kTemporaryLetters || name.compare(0, prefix, kTemporaryPrefix) != 0) return false;
  for (std::size_t i = prefix; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

void removeStrayCopies(int dirfd) {
  // A descriptor of its own, because fdopendir takes what it is given and closedir would close the
  // caller's dirfd.
  int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  UniqueDir dir(::fdopendir(own));
  if (!dir) {
    ::close(own);
    return;
  }
  // In a sticky directory (/tmp) other users' files are theirs: only what
  // this user left there can be a killed run's. Elsewhere only those who
  // may write the directory make names in it.
  struct stat where;
  const bool shared = ::fstat(dirfd, &where) == 0 && (where.st_mode & S_ISVTX) != 0;
  const uid_t user = ::geteuid();
  // Names are gathered first and removed only after the listing ends, so readdir never walks a
  // directory that is changing under it.
  std::vector<std::string> stray;
  while (struct dirent* entry = ::readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (shared && st.st_uid != user) continue;
    // A link with a name of its own alone is no second name of ours.
    if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && st.st_nlink > 1)) stray.push_back(entry->d_name);
  }
  for (const std::string& name : stray) ::unlinkat(dirfd, name.c_str(), 0);
}

bool secondName(int dirfd, const std::string& existing, int to_dirfd, const std::string& name, std::string* err) {
  // linkat never overwrites, so it succeeds only where the name is free; on EEXIST the temporary
  // name and the rename replace what stands there.
  if (::linkat(dirfd, existing.c_str(), to_dirfd, name.c_str(), 0) == 0) return true;
  if (errno != EEXIST) return fail(err);
  EndingSignalsHeld held;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = randomName();
    if (::linkat(dirfd, existing.c_str(), to_dirfd, temp.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      return fail(err);
    }
    if (::renameat(to_dirfd, temp.c_str(), to_dirfd, name.c_str()) == 0) return true;
    const int error = errno;
    ::unlinkat(to_dirfd, temp.c_str(), 0);
    errno = error;
    return fail(err);
  }
  // Reached only after every attempt met EEXIST, so that is the error reported.
  return fail(err);
}

NewCopy::~NewCopy() {
  // A copy never placed loses its name here, temporary or fixed; an adopted file is left in its
  // own directory.
  if (!name_.empty() && dir_ >= 0 && !from_) ::unlinkat(dir_, name_.c_str(), 0);
}

bool NewCopy::make(int dirfd, mode_t mode, std::string* err) {
  dir_ = dirfd;
  // O_TMPFILE is tried only where the file can be named later. EOPNOTSUPP, EISDIR or EINVAL send
  // it down the named route; any other error fails.
  if (unnamedCanBeNamed()) {
    fd_.reset(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(err);
  }
  // Held before the first named file exists and kept until place() or the destructor has removed
  // the name.
  held_.emplace();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = randomName();
    fd_.reset(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_) {
      name_ = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  // Releasing the signals may change errno, so the open's error is kept across it.
  const int error = errno;
  held_.reset();
  errno = error;
  return fail(err);
}

bool NewCopy::makeFixed(int dirfd, const std::string& name, mode_t mode, std::string* err) {
  dir_ = dirfd;
  fixed_ = true;
  // A copy left by an earlier run, or anything planted there, is removed,
  // never written through.
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(err);
  // With O_EXCL and O_NOFOLLOW, anything recreated at the name after the unlink, a link included,
  // makes the open fail instead of being written through.
  fd_.reset(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd_) return fail(err);
  name_ = name;
  return true;
}

bool NewCopy::adopt(const std::string& path, int dirfd, std::string* err) {
  std::string dir, name;
  splitPath(path, &dir, &name);
  // The source's directory stays open so that place() renames the file from there.
  from_ = openDirectory(dir);
  if (!from_) return fail(err);
  // O_NONBLOCK and O_NOCTTY keep a FIFO or terminal from blocking or taking over before the type
  // check below turns it away.
  fd_.reset(::openat(from_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return fail(err);
  if (!S_ISREG(st.st_mode)) return failWith(err, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  dir_ = dirfd;
  name_ = name;
  return true;
}

bool NewCopy::write(const void* data, std::size_t length, std::string* err) {
  return writeAll(fd_.get(), data, length) || fail(err);
}

bool NewCopy::writeFrom(int fd, std::string* err) {
  char piece[65536];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    if (n == 0) return true;
    if (!write(piece, static_cast<std::size_t>(n), err)) return false;
  }
}

// The signals are held first, so the temporary name can't outlive the run through a catchable
// signal.
bool NewCopy::nameIt(std::string* err) {
  held_.emplace();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = randomName();
    if (linkUnnamed(fd_.get(), dir_, name)) {
      name_ = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  return fail(err);
}

bool NewCopy::place(const std::string& name, std::string* err) {
  if (::fsync(fd_.get()) != 0) return fail(err);
  // An adopted file is renamed from its own directory, any other copy within dir_.
  const int from = from_ ? from_.get() : dir_;
  bool placed = false;
  if (name_.empty()) {
    // Where nothing stands at the name, the copy takes it at once.
    placed = linkUnnamed(fd_.get(), dir_, name);
    if (!placed && (errno != EEXIST || !nameIt(err))) return fail(err);
  }
  // A named copy (temporary, fixed or adopted) is renamed over whatever stands there; from another
  // file system this fails with EXDEV.
  if (!placed && ::renameat(from, name_.c_str(), dir_, name.c_str()) != 0) return fail(err);
  // With no name left the destructor unlinks nothing, and the signals can go once no temporary
  // name remains.
  name_.clear();
  held_.reset();
  fd_.reset();
  ::fsync(dir_);
  return true;
}

void NewCopy::keep() {
  // Clearing a fixed copy's name stops the destructor's unlink; any other copy is still removed.
  if (fixed_) name_.clear();
}

// The directory lock: one per directory and process, shared by every
// request of the run, a bounded wait for another process's, and the
// clean-up of what a killed run left, in the product's own directories
// only.
#include "setup/fs/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "setup/fs/own_directories.h"
#include "setup/fs/unique_fd.h"
#include "tests/harness/file_shim.h"
#include "tests/harness/sandbox.h"

namespace {

// Whether another process could take the directory's lock now.
bool freeForOthers(const std::string& dir) {
  pid_t child = ::fork();
  if (child == 0) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::_exit(fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The product's own directories for one test.
class OwnDirectories {
 public:
  explicit OwnDirectories(std::vector<std::string> paths) { setOwnDirectories(std::move(paths)); }
  ~OwnDirectories() { setOwnDirectories({}); }
};

TEST(DirLock, OneLockPerDirectorySharedWithinTheProcess) {
  harness::Sandbox box;
  box.makeDirs("/tmp/a");
  box.makeDirs("/tmp/b");
  box.makeSymlink("/tmp/a", "/tmp/link");
  HeldDirLock first = lockDirectoryOf("/tmp/a/one");
  ASSERT_TRUE(first);
  EXPECT_FALSE(freeForOthers("/tmp/a"));
  // The same directory by another name or for another file: the same lock,
  // at once.
  EXPECT_EQ(first, lockDirectoryOf("/tmp/a/two"));
  EXPECT_EQ(first, lockDirectoryOf("/tmp/link/three"));
  HeldDirLock other = lockDirectoryOf("/tmp/b/one");
  ASSERT_TRUE(other);
  EXPECT_NE(first, other);
  // Held while any handle lives.
  HeldDirLock second = lockDirectoryOf("/tmp/a/two");
  first.reset();
  EXPECT_FALSE(freeForOthers("/tmp/a"));
  second.reset();
  EXPECT_TRUE(freeForOthers("/tmp/a"));
  EXPECT_FALSE(freeForOthers("/tmp/b"));
}

// Taking a directory's lock removes what a killed run left there under the
// writers' temporary names: its files, and second names of links that
// still have their first. Nothing else goes: not a name of another form,
// a directory, a FIFO, nor a link with a name of its own alone (a user's
// link to a working directory, say); and nothing once the lock is held.
TEST(DirLock, TakingItRemovesWhatAKilledRunLeft) {
  harness::Sandbox box;
  const std::string dir = "/tmp/d";
  for (const char* name : {".tavrik-a1B2c3", ".tavrik-zzzzzz", ".tavrik-short", ".tavrik-abc12!", "x.tavrik-abcdef",
                           ".tavrik-abcdefg", "keep"})
    box.writeFile(dir + "/" + name, "x");
  box.makeDirs(dir + "/.tavrik-dir123");
  box.makeFifo(dir + "/.tavrik-fifo12");
  box.makeSymlink("/tmp", dir + "/.tavrik-link12");
  box.makeSymlink("/tmp", dir + "/linked");
  ASSERT_EQ(0, ::link((dir + "/linked").c_str(), (dir + "/.tavrik-second").c_str()));
  const std::vector<std::string> kept = {".tavrik-abc12!", ".tavrik-abcdefg", ".tavrik-dir123", ".tavrik-fifo12",
                                         ".tavrik-link12", ".tavrik-short", "keep", "linked", "x.tavrik-abcdef"};
  OwnDirectories own({dir});
  HeldDirLock lock = lockDirectoryOf(dir + "/file");
  ASSERT_TRUE(lock);
  EXPECT_EQ(kept, harness::listing(dir));
  // Held already: a second request removes nothing.
  box.writeFile(dir + "/.tavrik-later1", "x");
  EXPECT_EQ(lock, lockDirectoryOf(dir + "/other"));
  EXPECT_TRUE(harness::pathPresent(dir + "/.tavrik-later1"));
}

// In a sticky directory (/tmp) a file of that form that another user owns
// is that user's, not a killed run's: only the tool's own user's goes.
// Elsewhere only those who may write the directory make names there.
TEST(DirLock, InAStickyDirectoryOnlyTheUsersOwnLeftoversGo) {
  harness::Sandbox box;
  constexpr uid_t kOther = 65534;
  OwnDirectories own({"/tmp/shared", "/tmp/own"});
  for (bool sticky : {true, false}) {
    SCOPED_TRACE(sticky ? "sticky" : "not sticky");
    const std::string dir = sticky ? "/tmp/shared" : "/tmp/own";
    box.writeFile(dir + "/.tavrik-mine12", "x");
    box.writeFile(dir + "/.tavrik-other1", "x");
    ASSERT_EQ(0, ::chown((dir + "/.tavrik-other1").c_str(), kOther, kOther));
    ASSERT_EQ(0, ::chmod(dir.c_str(), sticky ? 01777 : 0755));
    HeldDirLock lock = lockDirectoryOf(dir + "/file");
    ASSERT_TRUE(lock);
    EXPECT_EQ(sticky ? std::vector<std::string>{".tavrik-other1"} : std::vector<std::string>{},
              harness::listing(dir));
  }
}

// Leftovers are removed only in the directories named the product's own,
// each the directory itself however it is reached: by its name, a link to
// it (named or taken) or a bind mount of it. A directory elsewhere, one
// below an own directory, or one a link in it leads to keeps what stands
// there; so does every directory while none is named.
TEST(DirLock, OnlyTheProductsOwnDirectoriesAreCleaned) {
  struct Case {
    const char* name;
    std::string locked;  // the directory locked, as the path gives it
    std::string real;    // where the leftover lies
    bool removed;
  };
  const Case cases[] = {
      {"an own directory", "/tmp/conf", "/tmp/conf", true},
      {"one named through a link", "/tmp/keys", "/tmp/real-keys", true},
      {"one reached through a link to it", "/tmp/conf-link", "/tmp/conf", true},
      {"one reached through a bind mount", "/tmp/bound", "/tmp/conf", true},
      {"the user's directory", "/tmp/home", "/tmp/home", false},
      {"a directory below an own one", "/tmp/conf/sub", "/tmp/conf/sub", false},
      {"where a link in an own one leads", "/tmp/conf/elsewhere", "/tmp/home", false},
  };
  for (bool named : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (named ? "" : ", nothing named"));
      harness::Sandbox box;
      box.makeDirs("/tmp/conf/sub");
      box.makeDirs("/tmp/real-keys");
      box.makeDirs("/tmp/home");
      box.makeSymlink("/tmp/real-keys", "/tmp/keys");
      box.makeSymlink("/tmp/conf", "/tmp/conf-link");
      box.makeSymlink("/tmp/home", "/tmp/conf/elsewhere");
      box.makeDirs("/tmp/bound");
      ASSERT_EQ(0, ::mount("/tmp/conf", "/tmp/bound", nullptr, MS_BIND, nullptr));
      box.writeFile(c.real + "/.tavrik-left12", "x");
      OwnDirectories own(named ? std::vector<std::string>{"/tmp/conf", "/tmp/keys"} : std::vector<std::string>{});
      HeldDirLock lock = lockDirectoryOf(c.locked + "/file");
      ASSERT_TRUE(lock);
      EXPECT_EQ(named && c.removed, !harness::pathPresent(c.real + "/.tavrik-left12"));
    }
  }
}

TEST(DirLock, AMissingDirectoryFails) {
  harness::Sandbox box;
  EXPECT_FALSE(lockDirectoryOf("/tmp/absent/file"));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace

#include "setup/fs/wipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

// Every byte of the text's storage is overwritten, also those an erased key
// left beyond its size, and the storage stays the text's own.
TEST(WipeSecret, OverwritesTheWholeStorage) {
  for (std::string text : {std::string("ab1"), std::string(100, 'k')}) {
    text.pop_back();  // an erased key: still in the storage, beyond the size
    const char* storage = text.data();
    const std::size_t capacity = text.capacity();
    wipeSecret(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(storage, text.data());
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ('\0', storage[i]) << "byte " << i;
  }
}

TEST(WipeSecret, OnExitOnEveryWayOut) {
  std::string secret = "pass1234";
  const char* storage = secret.data();
  {
    WipedOnExit wiped(secret);
  }
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ('\0', storage[0]);
}

TEST(WipeSecret, AnEntryOnExitWhenItHoldsOne) {
  std::optional<std::string> entry = std::string("abc1");
  const char* storage = entry->data();
  std::optional<std::string> none;
  {
    WipedOnExit wiped(entry);
    WipedOnExit nothing(none);
  }
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->empty());
  EXPECT_EQ('\0', storage[0]);
  EXPECT_FALSE(none.has_value());
}

// Equal only with the same bytes and the same length; sixteen bytes (a
// length the compare takes in two words) included.
TEST(WipeSecret, SameSecretComparesEveryByteAndTheLength) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"abc1", "abc1", true},
      {"abc1", "abc2", false},
      {"abc", "abc1", false},
      {"abc1", "abc", false},
      {"0123456789abcdef", "0123456789abcdef", true},
      {"0123456789abcdef", "0123456789abcdeg", false},
      {"x0123456789abcdef", "y0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(sameSecret(c.a, c.b), c.same);
  }
}

namespace {

// Where a child reports what the storage held when its guard had run.
int report = -1;
const char* storage = nullptr;
std::size_t storageSize = 0;
void reportStorage(void*) {
  bool wiped = true;
  for (std::size_t i = 0; i < storageSize; ++i) wiped = wiped && storage[i] == '\0';
  (void)!::write(report, wiped ? "wiped" : "left", wiped ? 5 : 4);
}

}  // namespace

// A guard still living when the process ends wipes its text first: at
// exit(), and before a signal that ends the process. An action registered
// before the guard runs after it and finds the storage overwritten.
TEST(WipeSecret, OnExitAtTheEndOfTheProcess) {
  const struct {
    const char* name;
    void (*end)();
    int sig;  // 0: exit
  } cases[] = {
      {"exit", [] { std::exit(0); }, 0},
      {"SIGTERM", [] { ::raise(SIGTERM); }, SIGTERM},
  };
  for (const auto& c : cases) {
    for (bool entry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (entry ? ", an entry" : ", a text"));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        report = fds[1];
        AtTheEnd observer(reportStorage, nullptr);
        std::string text;
        text.reserve(64);
        text = "Secr3tPw";
        std::optional<std::string> held;
        if (entry) held.emplace(std::move(text));
        const std::string& secret = entry ? *held : text;
        storage = secret.data();
        storageSize = secret.capacity();
        std::optional<WipedOnExit> wiped;
        if (entry) wiped.emplace(held);
        else wiped.emplace(text);
        c.end();
        ::_exit(99);
      }
      ::close(fds[1]);
      std::string said;
      char buf[16];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
      ::close(fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_EQ(said, "wiped");
      if (c.sig)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
      else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

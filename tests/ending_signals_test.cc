// Holding the ending signals: which wait for the holder to go, and which
// may never wait. The actions run at the end: when, in which order, and
// which signals they take.
#include "setup/fs/ending_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

volatile sig_atomic_t caught = 0;
void noteSignal(int sig) { caught = sig; }

// In a child: a handler of its own for `sig`, the signal raised while the
// holder lives. Exit 0 when the handler ran at once, 1 when it ran only
// once the holder was gone, 2 when it never ran.
int whenHandled(int sig) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    bool atOnce = false;
    {
      EndingSignalsHeld held;
      ::raise(sig);
      atOnce = caught == sig;
    }
    ::_exit(atOnce ? 0 : caught == sig ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(EndingSignalsHeld, FaultsActAtOnceTheOthersWait) {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    EXPECT_TRUE(isFaultSignal(sig)) << sig;
    EXPECT_EQ(whenHandled(sig), 0) << "fault signal " << sig << " was held";
  }
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGALRM, SIGXFSZ, SIGRTMIN, SIGRTMAX}) {
    EXPECT_FALSE(isFaultSignal(sig)) << sig;
    EXPECT_EQ(whenHandled(sig), 1) << "signal " << sig << " was not held";
  }
}

TEST(EndingSignalsHeld, TheOldMaskComesBack) {
  sigset_t before;
  sigemptyset(&before);
  sigaddset(&before, SIGUSR2);
  sigaddset(&before, SIGSEGV);
  sigset_t saved;
  ASSERT_EQ(::sigprocmask(SIG_SETMASK, &before, &saved), 0);
  {
    EndingSignalsHeld held;
    sigset_t during;
    ::sigprocmask(SIG_SETMASK, nullptr, &during);
    EXPECT_TRUE(sigismember(&during, SIGTERM));
    EXPECT_TRUE(sigismember(&during, SIGUSR2));
    // Not added by the holder, and not taken away either.
    EXPECT_TRUE(sigismember(&during, SIGSEGV));
    EXPECT_FALSE(sigismember(&during, SIGBUS));
  }
  sigset_t after;
  ::sigprocmask(SIG_SETMASK, &saved, &after);
  for (int sig : {SIGTERM, SIGINT, SIGUSR2, SIGSEGV, SIGBUS})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

}  // namespace

namespace {

// Where the actions of a child leave their marks.
int marks = -1;
void markA(void*) { (void)!::write(marks, "a", 1); }
void markB(void*) { (void)!::write(marks, "b", 1); }

struct Ended {
  std::string marks;  // in the order the actions ran
  int status;         // as waitpid gives it
};

// Runs `body` in a child with a pipe for the marks, and collects them.
Ended inChild(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"no pipe", -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    marks = fds[1];
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  Ended ended{"", 0};
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) ended.marks.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &ended.status, 0);
  return ended;
}

}  // namespace

// The living actions run, the latest first, whichever way the process
// ends: exit(), or a signal left at its default action, which then ends
// the process as it would have. A holder gone runs nothing.
TEST(AtTheEnd, RunsTheLivingActionsHoweverTheProcessEnds) {
  const struct {
    const char* name;
    std::function<void()> end;
    const char* marks;
    int exitCode;  // -1: ended by `sig`
    int sig;
  } cases[] = {
      {"exit", [] { std::exit(3); }, "ba", 3, 0},
      {"SIGTERM", [] { ::raise(SIGTERM); }, "ba", -1, SIGTERM},
      {"SIGHUP", [] { ::kill(::getpid(), SIGHUP); }, "ba", -1, SIGHUP},
      {"a real-time signal", [] { ::raise(SIGRTMIN + 1); }, "ba", -1, SIGRTMIN + 1},
      // SIGILL: the sanitizers leave it at its default.
      {"a fault", [] { ::raise(SIGILL); }, "ba", -1, SIGILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ended ended = inChild([&c] {
      AtTheEnd first(markA, nullptr);
      { AtTheEnd gone(markB, nullptr); }
      AtTheEnd second(markB, nullptr);
      c.end();
    });
    EXPECT_EQ(ended.marks, c.marks);
    if (c.exitCode >= 0) {
      EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == c.exitCode) << ended.status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == c.sig) << ended.status;
    }
  }
}

// Only signals left at their default action are taken: an ignored one stays
// ignored and one with a handler of its own keeps it. Once the last holder
// is gone the taken ones have their default back, and a signal given
// another action meanwhile keeps that.
TEST(AtTheEnd, TakesOnlyDefaultActionsAndGivesThemBack) {
  Ended ended = inChild([] {
    ::signal(SIGUSR1, SIG_IGN);
    struct sigaction own {};
    own.sa_handler = noteSignal;
    ::sigaction(SIGUSR2, &own, nullptr);
    {
      AtTheEnd holder(markA, nullptr);
      ::raise(SIGUSR1);
      ::raise(SIGUSR2);
      if (caught == SIGUSR2) (void)!::write(marks, "own ", 4);
      struct sigaction term {};
      ::sigaction(SIGTERM, nullptr, &term);
      if (term.sa_handler != SIG_DFL) (void)!::write(marks, "taken ", 6);
      ::signal(SIGPIPE, SIG_IGN);
    }
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler == SIG_DFL) (void)!::write(marks, "default ", 8);
    ::sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler == SIG_IGN) (void)!::write(marks, "kept", 4);
    ::raise(SIGTERM);
  });
  EXPECT_EQ(ended.marks, "own taken default kept");
  EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGTERM) << ended.status;
}

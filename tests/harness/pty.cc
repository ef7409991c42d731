/*
 * Runs a child on a pseudo-terminal pair and records everything it prints. The constructor opens
 * master and slave; start() forks a child that takes the slave as controlling terminal and as
 * stdin, stdout and stderr. send(), waitFor(), readFor() and wait() all collect output only
 * through readSome(), which polls the nonblocking master and appends to output_, so none of them
 * blocks on a quiet child. The parent keeps the slave open for attributes(), and pid_ is the one
 * record of the running child, reset to -1 once wait() reaps it.
 */
#include "tests/harness/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/harness/child.h"
#include "tests/harness/deadline.h"
#include "tests/harness/run.h"

namespace harness {

Pty::Pty(int rows, int cols) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  // openpty applies ws before any child exists, so the first child already sees the requested rows
  // and columns.
  int m = -1, s = -1;
  char name[PATH_MAX];
  if (::openpty(&m, &s, name, nullptr, &ws) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  master_.reset(m);
  slave_.reset(s);
  // Close-on-exec on both ends keeps other children of the test off this terminal; the child's
  // dup2 copies on 0 to 2 lose the flag. The master is nonblocking so readSome's read loop ends
  // with EAGAIN instead of blocking once drained.
  slaveName_ = name;
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  // The child is a session leader, so its pid is its group id: -pid_ reaches descendants in the
  // group, and the direct kill reaches the child itself. waitpid is retried on EINTR so the child
  // is reaped.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Pty::start(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env) {
  if (pid_ > 0) throw std::runtime_error("pty: a child is already running");
  // Both arrays are built before the fork, so the child only calls system functions between fork
  // and exec.
  ChildEnv childEnv(env, {});
  ChildArgs childArgs(program, args);
  int slave = slave_.get();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // setsid leaves the child with no controlling terminal, which TIOCSCTTY needs before it can
  // adopt the slave; the new session's group becomes the terminal's foreground group.
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // Default handlers, an empty mask, and descriptors from 3 up close-on-exec, so the master does
    // not reach the program.
    resetChildState();
    ::execvpe(program.c_str(), childArgs.argv(), childEnv.envp());
    // After a failed exec the message arrives through the terminal as output, and wait() reports
    // exit code 127.
    static const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  pid_ = pid;
}

void Pty::startTool(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  start(toolPath(), args, env);
}

void Pty::send(const std::string& bytes) {
  std::size_t done = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // With the nonblocking master a full input queue gives EAGAIN; the loop then reads output for 10
  // ms and retries until 5 seconds after the call began.
  while (done < bytes.size()) {
    ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("pty: write failed");
    if (Clock::now() > deadline) throw std::runtime_error("pty: the child reads no input");
    readSome(10);  // a full input queue drains only if the child can print
  }
}

bool Pty::readSome(int timeoutMs) {
  if (!master_) {  // hung up: nothing more arrives
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  // A timeout of 0 only checks; the read loop then drains until read fails, so true means bytes
  // arrived.
  pollfd p{master_.get(), POLLIN, 0};
  int n = ::poll(&p, 1, timeoutMs);
  if (n <= 0) return false;
  bool got = false;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(master_.get(), buf, sizeof buf)) > 0) {
    output_.append(buf, static_cast<std::size_t>(r));
    got = true;
  }
  return got;
}

bool Pty::waitFor(const std::string& text, int timeoutMs, std::size_t from) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(text, from) == std::string::npos) {
    // Reads are sliced to at most 50 ms so the search is redone often; a timeoutMs of 120 gives
    // slices of 50, 50 and about 20 ms before false.
    int left = msLeft(deadline);
    if (left == 0) return false;
    readSome(left < 50 ? left : 50);
  }
  return true;
}

std::string Pty::readFor(int ms) {
  std::size_t before = output_.size();
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int left;
  while ((left = msLeft(deadline)) > 0) readSome(left);
  return output_.substr(before);
}

void Pty::setWindowSize(int rows, int cols) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) throw std::runtime_error("pty: TIOCSWINSZ failed");
}

void Pty::signal(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);
}

// With master_ empty, readSome only sleeps, so waitFor and wait still keep their timeouts.
void Pty::hangUp() { master_.reset(); }

// Polls waitpid with WNOHANG while reading, because a child blocked writing to a full terminal
// would never exit. At the deadline it kills the group once and keeps polling until the child is
// reaped; readSome(0) then drains what is left.
PtyExit Pty::wait(int timeoutMs) {
  PtyExit result;
  if (pid_ <= 0) return result;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (msLeft(deadline) == 0 && !result.timedOut) {
      result.timedOut = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    readSome(10);  // keep the child from blocking on a full terminal
  }
  while (readSome(0)) {
  }
  // From here signal() and the destructor do nothing.
  pid_ = -1;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

struct termios Pty::attributes() const {
  struct termios t;
  if (::tcgetattr(slave_.get(), &t) != 0) throw std::runtime_error("pty: tcgetattr failed");
  return t;
}

std::string Pty::sttyG() const { return formatSttyG(attributes()); }

// Four flag words, then each of the NCCS control characters, all lowercase hex joined by colons; a
// c_iflag of 0x500 starts the string with "500:".
std::string formatSttyG(const struct termios& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lx:%lx:%lx:%lx", static_cast<unsigned long>(t.c_iflag),
                static_cast<unsigned long>(t.c_oflag), static_cast<unsigned long>(t.c_cflag),
                static_cast<unsigned long>(t.c_lflag));
  std::string out = buf;
  for (int i = 0; i < NCCS; ++i) {
    std::snprintf(buf, sizeof buf, ":%lx", static_cast<unsigned long>(t.c_cc[i]));
    out += buf;
  }
  return out;
}

}  // namespace harness

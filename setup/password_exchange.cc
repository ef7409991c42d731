// The one owner of standard input's terminal during a password exchange:
// its settings, the stops and continues of the job, and core dumps.
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "setup/fs/ending_signals.h"
#include "setup/password.h"

namespace {

// What the handlers share with the exchange. The settings change only with
// every signal blocked (in the handlers, or under AllSignalsHeld), and the
// line only with stops and continues held, so that no handler meets either
// half changed; a flag or a count is written whole.
struct termios userSettings;  // read at the last take; what goes back
struct termios ownSettings;   // those, canonical mode and echo off
volatile sig_atomic_t taking = 0;       // the terminal is the exchange's to take
volatile sig_atomic_t holding = 0;      // ownSettings are in place
volatile sig_atomic_t entriesLeft = 0;  // to be read before what follows is kept
volatile sig_atomic_t eraseKey = -1;
volatile sig_atomic_t endKey = -1;
// Counts the times the process was continued; a stop asked for and not
// taken leaves it unchanged.
volatile sig_atomic_t continues = 0;
// The line being entered, as the terminal shows it.
const char* volatile linePrompt = nullptr;
volatile sig_atomic_t lineStars = 0;

int holders = 0;
bool withheld = false;
std::optional<AtTheEnd> givenBackAtTheEnd;

class AllSignalsHeld {
 public:
  AllSignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &previous_);
  }
  ~AllSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsHeld(const AllSignalsHeld&) = delete;
  AllSignalsHeld& operator=(const AllSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// In the background of its controlling terminal the terminal belongs to
// the foreground job (the shell, with its own settings in place): the
// exchange neither reads its settings there nor changes them (a change
// would stop the process for it, or with SIGTTOU blocked change the shell's
// terminal). Anywhere else (the foreground, a terminal that is not the
// controlling one, one without a foreground group) the terminal is the
// exchange's to take and to give back.
bool terminalIsOurs() {
  pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground <= 0 || foreground == ::getpgrp();
}

bool sameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int specialKey(const struct termios& t, int index) {
  return t.c_cc[index] == _POSIX_VDISABLE ? -1 : t.c_cc[index];
}

void writeOut(const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, text, size);
    if (n > 0) {
      text += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// While the job was stopped the shell and other programs wrote to the
// terminal: the line being entered is shown again.
void showLineAgain() {
  const char* prompt = linePrompt;
  if (!prompt) return;
  static const char kStars[] = "****************************************************************";
  writeOut(prompt, std::strlen(prompt));
  for (std::size_t left = static_cast<std::size_t>(lineStars); left > 0;) {
    std::size_t n = left < sizeof kStars - 1 ? left : sizeof kStars - 1;
    writeOut(kStars, n);
    left -= n;
  }
}

// With every signal blocked. The settings in force are the user's, unless
// they are still the exchange's own (stopped where no handler saw it and
// nothing changed them). Keys typed before were echoed in clear: they are
// discarded, not taken as a password; at the start every one of them.
void takeTerminal(bool atStart) {
  if (!taking || !terminalIsOurs()) return;
  struct termios now;
  if (::tcgetattr(STDIN_FILENO, &now) != 0) return;
  if (holding && sameSettings(now, ownSettings)) return;
  userSettings = now;
  ownSettings = now;
  ownSettings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // One key per read, however long it takes (an inherited "min 0" would
  // end the entry before any key).
  ownSettings.c_cc[VMIN] = 1;
  ownSettings.c_cc[VTIME] = 0;
  eraseKey = specialKey(now, VERASE);
  endKey = specialKey(now, VEOF);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &ownSettings) != 0) return;
  holding = 1;
  if (atStart || (now.c_lflag & (ICANON | ECHO)) != 0) ::tcflush(STDIN_FILENO, TCIFLUSH);
  if (!atStart) showLineAgain();
}

// The one place the terminal goes back, with every signal blocked: the
// settings read at the last take, then the keys not yet read are discarded
// unless every entry of the exchange has been read (those typed after the
// last one belong to the next reader).
void giveBack() {
  if (!holding || !terminalIsOurs()) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &userSettings);
  if (entriesLeft > 0) ::tcflush(STDIN_FILENO, TCIFLUSH);
  holding = 0;
}

void giveBackAtTheEnd(void*) { giveBack(); }

struct sigaction previousStop;
struct sigaction previousContinue;
bool stopInstalled = false;
bool handlersInstalled = false;

// The job is being stopped (Ctrl-Z), with every signal blocked here: the
// shell and whatever runs meanwhile get the terminal back, then the process
// stops as it would have. Once it is continued, it takes the terminal again.
void giveBackAndStop(int, siginfo_t*, void* context) {
  int savedErrno = errno;
  const sigset_t interrupted = static_cast<ucontext_t*>(context)->uc_sigmask;
  giveBack();
  struct sigaction ours;
  ::sigaction(SIGTSTP, &previousStop, &ours);
  ::raise(SIGTSTP);
  // The interrupted code's mask, the stop still held: a signal waiting that
  // ends the process acts here, before the stop (unblocked together, the
  // lower number would go first, and SIGTSTP is below SIGXCPU and the
  // real-time signals).
  sigset_t stillHeld = interrupted;
  sigaddset(&stillHeld, SIGTSTP);
  ::sigprocmask(SIG_SETMASK, &stillHeld, nullptr);
  // The process stops here under the old action, and goes on once continued.
  ::sigprocmask(SIG_SETMASK, &interrupted, nullptr);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  takeTerminal(false);
  errno = savedErrno;
}

// Continued after any stop (SIGSTOP, a read in the background, or a stop at
// the shell's hands): the terminal is taken again where it is the job's.
void continued(int) {
  int savedErrno = errno;
  continues = continues + 1;
  takeTerminal(false);
  errno = savedErrno;
}

void installHandlers() {
  // The read goes on after a stop: it must be restarted, not end in EINTR.
  struct sigaction stop {};
  stop.sa_sigaction = giveBackAndStop;
  stop.sa_flags = SA_RESTART | SA_SIGINFO;
  sigfillset(&stop.sa_mask);
  ::sigaction(SIGTSTP, nullptr, &previousStop);
  stopInstalled = previousStop.sa_handler != SIG_IGN;
  if (stopInstalled) ::sigaction(SIGTSTP, &stop, nullptr);
  // Sent to the background, the read stops the process again (tty input);
  // fg continues it through this handler, and the read must go on then too.
  struct sigaction resume {};
  resume.sa_handler = continued;
  resume.sa_flags = SA_RESTART;
  sigfillset(&resume.sa_mask);
  ::sigaction(SIGCONT, &resume, &previousContinue);
  handlersInstalled = true;
}

void removeHandlers() {
  if (!handlersInstalled) return;
  handlersInstalled = false;
  ::sigaction(SIGCONT, &previousContinue, nullptr);
  if (stopInstalled) ::sigaction(SIGTSTP, &previousStop, nullptr);
}

// A process that may not be stopped for terminal input: the stop is
// ignored or blocked, as the kernel would find for a read.
bool inputStopRefused() {
  struct sigaction action {};
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigaction(SIGTTIN, nullptr, &action);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  return action.sa_handler == SIG_IGN || sigismember(&blocked, SIGTTIN) == 1;
}

// Started in the background of its controlling terminal, the process stops
// as a read there would stop it, and looks again once it is continued.
// False where it cannot wait so: the stop refused, or not taken (an
// orphaned process group, which nothing may stop for the terminal).
bool waitForTheTerminal() {
  while (!terminalIsOurs()) {
    if (inputStopRefused()) return false;
    sig_atomic_t seen = continues;
    // The whole group, as the kernel stops it: the job stops as one.
    ::kill(0, SIGTTIN);
    if (continues == seen) return false;
  }
  return true;
}

}  // namespace

PasswordExchange::PasswordExchange(int entries) {
  if (holders++ > 0) return;
  outermost_ = true;
  // A core file would hold what was typed; the password stays in memory
  // until the run ends, so dumps stay off from here on.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  struct termios current;
  if (::tcgetattr(STDIN_FILENO, &current) != 0) return;
  givenBackAtTheEnd.emplace(giveBackAtTheEnd, nullptr);
  installHandlers();
  if (!waitForTheTerminal()) {
    withheld = true;
    return;
  }
  AllSignalsHeld held;
  entriesLeft = entries;
  taking = 1;
  takeTerminal(true);
}

PasswordExchange::~PasswordExchange() {
  --holders;
  if (!outermost_) return;
  {
    AllSignalsHeld held;
    giveBack();
    taking = 0;
    holding = 0;
    entriesLeft = 0;
    eraseKey = -1;
    endKey = -1;
    linePrompt = nullptr;
    withheld = false;
  }
  removeHandlers();
  givenBackAtTheEnd.reset();
}

PasswordExchange::TerminalKeys PasswordExchange::terminalKeys() {
  TerminalKeys keys;
  keys.raw = holding != 0;
  keys.erase = eraseKey;
  keys.end = endKey;
  return keys;
}

bool PasswordExchange::terminalWithheld() { return withheld; }

void PasswordExchange::show(const char* prompt, std::size_t stars, const char* text) {
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigaddset(&stop, SIGCONT);
  ::sigprocmask(SIG_BLOCK, &stop, &previous);
  std::fputs(text, stdout);
  std::fflush(stdout);
  linePrompt = prompt;
  lineStars = static_cast<sig_atomic_t>(stars);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void PasswordExchange::entryRead() {
  if (entriesLeft > 0) entriesLeft = entriesLeft - 1;
}

#include "setup/fs/ending_signals.h"

#include <pthread.h>

#include <cstdlib>
#include <iterator>

namespace {

const int kFixedEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

}  // namespace

std::vector<int> endingSignals() {
  std::vector<int> signals(std::begin(kFixedEndingSignals), std::end(kFixedEndingSignals));
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

bool isFaultSignal(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL; }

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : endingSignals())
    if (!isFaultSignal(sig)) sigaddset(&block, sig);
  held_ = ::pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
}

EndingSignalsHeld::~EndingSignalsHeld() {
  if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

namespace {

// The living holders, newest first. Changed only while the ending signals
// are held, so the handler never walks a list half changed.
AtTheEnd* newest = nullptr;
// The signals whose handler the holders put in place.
std::vector<int> handled;
bool exitHandlerSet = false;

}  // namespace

AtTheEnd::AtTheEnd(Action action, void* context) : action_(action), context_(context) {
  EndingSignalsHeld held;
  if (!exitHandlerSet) exitHandlerSet = std::atexit(onExit) == 0;
  if (!newest) {
    // Installed with SA_RESETHAND, so the default action is back in place on
    // entry; raised again, the signal stays blocked until the handler
    // returns and then ends the process as it would have.
    struct sigaction ending {};
    ending.sa_handler = onSignal;
    ending.sa_flags = SA_RESETHAND;
    sigfillset(&ending.sa_mask);
    for (int sig : endingSignals()) {
      struct sigaction previous {};
      if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) continue;
      if (::sigaction(sig, &ending, nullptr) == 0) handled.push_back(sig);
    }
  }
  older_ = newest;
  if (older_) older_->newer_ = this;
  newest = this;
}

AtTheEnd::~AtTheEnd() {
  EndingSignalsHeld held;
  if (newer_) newer_->older_ = older_;
  else newest = older_;
  if (older_) older_->newer_ = newer_;
  if (newest) return;
  // The default back only where the handler is still this one: a signal
  // given another action meanwhile keeps it.
  for (int sig : handled) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != onSignal) continue;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(sig, &byDefault, nullptr);
  }
  handled.clear();
}

void AtTheEnd::runAll() {
  for (AtTheEnd* holder = newest; holder; holder = holder->older_) holder->action_(holder->context_);
}

void AtTheEnd::onSignal(int sig) {
  runAll();
  ::raise(sig);
}

void AtTheEnd::onExit() { runAll(); }

// The signals that end the process by default and that it may catch or
// block; a holder that keeps them waiting while a change must not be cut
// short; and actions that run however the process ends.
#pragma once

#include <signal.h>

#include <vector>

// The fixed ones and the real-time ones (SIGKILL and SIGSTOP are never
// among them: nothing can catch or block those), the faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL) included.
std::vector<int> endingSignals();

// True for the signals a fault of the process itself raises. Blocking them
// is undefined when the fault is real (Linux kills the process at once
// anyway), so they are never held.
bool isFaultSignal(int sig);

// Blocks every one of endingSignals() but the faults in the calling thread
// for as long as it lives, then puts the old mask back: a signal that came
// meanwhile acts then, as it would have. A fault acts at once, held or not.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
  bool held_ = false;
};

// Runs action(context) if the process ends while this lives: at exit() or
// the return from main, and before a signal of endingSignals() ends it.
// While at least one lives, each of those signals left at its default
// action has a handler (an ignored one stays ignored, one with a handler of
// its own keeps it); the last one to go gives them their default back. The
// handler runs the living actions, the latest first, with every signal
// blocked, then the signal ends the process as it would have. An action
// must be safe in a signal handler. Made and ended in one thread.
class AtTheEnd {
 public:
  using Action = void (*)(void* context);
  AtTheEnd(Action action, void* context);
  ~AtTheEnd();
  AtTheEnd(const AtTheEnd&) = delete;
  AtTheEnd& operator=(const AtTheEnd&) = delete;

 private:
  static void runAll();
  static void onSignal(int sig);
  static void onExit();

  Action action_;
  void* context_;
  AtTheEnd* older_ = nullptr;
  AtTheEnd* newer_ = nullptr;
};

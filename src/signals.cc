/*
 * Blocks the ending signals by changing the signal mask; the caller gets the old mask and passes
 * it to release, or to keep_held for a later release_held.
 */
#include "signals.h"

namespace {

constexpr int ending[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The mask keep_held saved; holding says whether there is one.
sigset_t held_from;
bool holding = false;

}  // namespace

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : ending)
    sigaddset(&set, sig);
  // In glibc these bounds are run-time values, so the constexpr table cannot list them.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    sigaddset(&set, sig);
  return set;
}

sigset_t hold_ending() {
  const sigset_t set = ending_signals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  return old;
}

void release(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

// Blocks nothing itself: hold_ending must still be in force.
void keep_held(const sigset_t &from) {
  held_from = from;
  holding = true;
}

void release_held() {
  if (holding)
    release(held_from);
  // A repeated call then leaves the mask alone.
  holding = false;
}

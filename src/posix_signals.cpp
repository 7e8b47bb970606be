// POSIX file layer, part 2: signal cleanup (contract in posix_signals.h).
#include "posix_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "file_ops.h"
#include "posix_descriptor.h"

namespace qev::posix {
namespace {

// Every signal whose default action ends the process and that a handler can
// catch, real-time signals aside (added at run time). SIGXFSZ is not here:
// it is ignored for good (see prepareSignalHandling).
constexpr int terminatingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#if defined(SIGPOLL) && defined(__linux__)  // elsewhere its default is to ignore
    SIGPOLL,
#endif
};

sigset_t terminatingSet() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : terminatingSignals) sigaddset(&set, signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // SIGRTMIN is the first the C library lets a program have (34 with glibc).
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
  return set;
}

// The only mutable state of the file layer, and only because the handler
// must reach it: what is armed, written with the signals blocked. A fixed
// array, so arming needs no memory and nothing can reallocate it under an
// armed handler.
char armedLeaf[NAME_MAX + 1];
volatile int armedDirectory = -1;
volatile int armedFile = -1;
volatile std::sig_atomic_t armed = 0;
bool signalsPrepared = false;  // a plain flag: no guarded static on this path

// Calls only fstatat, fstat, unlinkat, _exit, signal and raise, which are
// async-signal-safe.
extern "C" void onTerminatingSignal(int signal) {
  if (armed) {
    // Only if the name is still ours: a file another installer has since put
    // there is not ours to remove.
    if (compareEntry(armedDirectory, armedLeaf, armedFile) == Entry::same) {
      ::unlinkat(armedDirectory, armedLeaf, 0);
    }
    ::_exit(terminatedExitStatus);
  }
  // Nothing of ours to remove: end as if no handler had been installed. The
  // signal is blocked while the handler runs, so it arrives on return.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void prepareSignalHandling() noexcept {
  if (signalsPrepared) return;
  signalsPrepared = true;
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  action.sa_mask = terminatingSet();
  const sigset_t all = terminatingSet();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&all, signal) != 1) continue;
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && !(previous.sa_flags & SA_SIGINFO) &&
        previous.sa_handler == SIG_DFL) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

TerminatingSignalsBlocked::TerminatingSignalsBlocked() noexcept {
  const sigset_t set = terminatingSet();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() {
  const int saved = errno;
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved;
}

bool arm(int directory, const char* leaf, int file) noexcept {
  const std::size_t length = std::strlen(leaf);
  if (length >= sizeof armedLeaf) return false;
  std::memcpy(armedLeaf, leaf, length + 1);
  armedDirectory = directory;
  armedFile = file;
  armed = 1;
  return true;
}

void disarm() noexcept { armed = 0; }

}  // namespace qev::posix

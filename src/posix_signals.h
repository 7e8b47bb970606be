// POSIX file layer, part 2: the cleanup a terminating signal does.
//
// Contract: while a temporary file is armed, a signal that would end the
// process removes that file (only if its name still refers to it) and ends
// the process with terminatedExitStatus. At most one file is armed at a time
// (one install per process at a time). Arming and disarming happen with the
// terminating signals blocked, so the handler never sees half of a change.
// The move is done with the signals blocked too: they are deferred until
// the new image is in place, never let in halfway.
//
// What cannot be caught is left to the next run's probe: SIGKILL, and the
// kernel's real-time signals 32 and 33, which the C library keeps for its
// own threads and never lets a program handle.
#pragma once

#include <signal.h>

namespace qev::posix {

// Installs the handler, once per process, for each terminating signal whose
// action is still the default: a signal the caller ignores (nohup's SIGHUP)
// stays ignored, a handler someone else installed (a sanitizer's) stays
// theirs. SIGXFSZ is ignored from then on: a file size limit fails a write
// with EFBIG, an ordinary failure, instead of killing the process with a
// partial file left behind.
void prepareSignalHandling() noexcept;

// Blocks the terminating signals for its lifetime.
class TerminatingSignalsBlocked {
 public:
  TerminatingSignalsBlocked() noexcept;
  ~TerminatingSignalsBlocked();
  TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
  TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Arms the handler for the file open as `file`, named `leaf` in `directory`.
// Call with the signals blocked. False (nothing armed) for a leaf longer
// than a name can be, which no claim gets to.
bool arm(int directory, const char* leaf, int file) noexcept;

// Disarms it; safe to call when nothing is armed. Call with the signals
// blocked.
void disarm() noexcept;

}  // namespace qev::posix

// POSIX file layer: the seam between the install protocol's steps.
//
// Contract: the protocol calls reachStep() at each step below, in the order
// listed for one install. With no hook set it does nothing and returns 0. A
// test sets a hook to pause an installer there (and run another one, a
// failing run, or a kill meanwhile), deterministically. At the steps marked
// "before", a non-zero return is taken as the errno of the system call that
// follows, which is not made: a fault injected without a tracer.
//
// The hook is process-wide and meant for tests only: programs never set it.
// It runs on the installer's own thread, sometimes with the terminating
// signals blocked (from `linked` to `directoryFlushed`).
#pragma once

namespace qev::posix {

enum class Step {
  created,           // the temporary file exists, not yet locked
  claimed,           // locked, checked to be under its name, handler armed
  probeOpened,       // a probe opened a file found at the temporary name
  probeLocked,       // the probe got its read lock and saw the name still there
  waiting,           // a live installer holds the name: about to wait a moment
  written,           // every byte written
  beforeChown,       // before giving the file the target's owner and group
  metadataSet,       // final mode, ACL, owner and group set
  flushed,           // fsync of the file done
  beforeLink,        // before making the second name from the descriptor
  linked,            // the second name made (or taken over by rename)
  renamed,           // the second name moved over the target
  temporaryRemoved,  // the temporary name removed after the move
  directoryFlushed,  // the directory flushed: the install is durable
};

using StepHook = int (*)(Step step);

// Sets the hook (null: none); returns the previous one.
StepHook setStepHook(StepHook hook) noexcept;

// Called by the protocol at `step`.
int reachStep(Step step) noexcept;

}  // namespace qev::posix

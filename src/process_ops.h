// What package_update needs of the operating system besides files: waiting
// for another process to end, starting a program, appending to a log, and
// telling a passing failure from a lasting one. The declarations are
// portable; the build links exactly one implementation, process_ops_posix.cpp or
// process_ops_win32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "file_ops.h"

namespace qev {

// A process id as the caller gives it on the command line.
using ProcessId = std::uint32_t;

// How a wait for another process ended.
enum class WaitOutcome {
  exited,     // it has ended, or the id names no process it could be
  timedOut,   // still running when the time was up
  cannotWait  // the system refused to let this process watch it
};

struct WaitResult {
  WaitOutcome outcome;
  std::uint32_t systemError = 0;  // for cannotWait: why
};

// Waits until the process `id` has ended, at most `timeout`.
//
// The process is identified, not just its number: a process whose id is
// `id` but which was created after this one cannot be the application that
// started this updater (it was still running then), so it counts as the
// application having ended, and the wait is never spent on a stranger that
// was given the number again. Windows: a handle is opened first thing
// (while it is open the id cannot be given to another process) and its
// creation time compared with ours. Linux: a pidfd where the kernel has
// them, and the start time in /proc/ID/stat compared with ours. Other POSIX
// systems: kill(id, 0) only, which cannot tell a reused id.
//
// An ended process that its parent has not yet reaped (a zombie) has
// ended. A termination signal while waiting ends the process as the
// system's default would: nothing has been touched.
WaitResult waitForProcessExit(ProcessId id, std::chrono::milliseconds timeout);

// This process's own id, to refuse waiting for oneself.
ProcessId currentProcessId() noexcept;

// Starts `command` (the program's path, then its arguments) and does not
// wait for it: it outlives this process. The program is named by its path,
// never searched for on PATH, and no shell sees the arguments: each one
// reaches the program exactly as given (on Windows, quoted for the
// program's C runtime). Returns 0, or the system error that stopped it.
std::uint32_t startDetached(const std::vector<NativePath>& command);

// A log file opened for appending: every write goes at its end, in one
// system call, so the lines of two processes appending to one log never
// mix within a line. Created if missing (the owner's default permissions).
// Only a regular file with one name is written: a link, FIFO, device or
// second name planted at the path (the log often lies where others may
// write, and the updater often runs elevated) leaves the log closed.
class AppendLog {
 public:
  AppendLog() = default;
  // Opens `path`; on failure the log stays closed and error() says why.
  explicit AppendLog(const NativePath& path);
  AppendLog(AppendLog&& other) noexcept;
  AppendLog& operator=(AppendLog&& other) noexcept;
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;
  ~AppendLog();

  bool isOpen() const noexcept { return handle_ != -1; }
  std::uint32_t error() const noexcept { return error_; }
  // Appends `line` (which ends in a newline); false if it was not written whole.
  bool append(std::span<const char> line) noexcept;

 private:
  std::intptr_t handle_ = -1;
  std::uint32_t error_ = 0;
};

// Whether a failure with this system error may pass by itself in a moment:
// the file is busy, or (Windows) access was denied or shared access refused
// because the program that had it open is still closing. Lasting failures
// (a missing file, no space, an invalid package) are not.
bool systemErrorMayPass(std::uint32_t code) noexcept;

// Sleeps for `duration`, resuming after any interruption.
void sleepFor(std::chrono::milliseconds duration) noexcept;

}  // namespace qev

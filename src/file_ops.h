// Every operation of the installer that touches the file system. The
// declarations are portable; the build links exactly one implementation,
// file_ops_posix.cpp or file_ops_win32.cpp.
//
// Each operation throws std::runtime_error with a fixed message when the
// platform reports failure, after closing any handle it opened.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "package_image.h"

namespace qev {

// Paths exactly as the platform's entry point delivers them: UTF-16 on
// Windows, bytes on POSIX.
using NativeChar = std::filesystem::path::value_type;
using NativePath = std::filesystem::path::string_type;

// The most bytes one read or write takes: a Win32 ReadFile or WriteFile count
// is a DWORD. Files are read and written whole, so this bounds them too.
inline constexpr std::uint64_t maxTransferSize = 0xFFFFFFFFu;

// The messages the file operations fail with, in the order a run can meet
// them.
inline constexpr char openFailedMessage[] = "Could not open file";
inline constexpr char invalidFileSizeMessage[] = "Invalid file size";
inline constexpr char readFailedMessage[] = "Could not read file";
inline constexpr char createFailedMessage[] = "Could not create file";
inline constexpr char writeFailedMessage[] = "Could not finish writing file";
inline constexpr char replaceFailedMessage[] = "Could not replace application";

// Reasons of our own, for failures whose system error alone would mislead a
// person or says nothing. Shared by both file layers, so that package_tool
// and package_update word them alike on every platform.
// The target (or the temporary file) is held by a running program: on
// Windows a running executable cannot be replaced, and the system calls that
// "access denied", which reads like a permissions problem.
inline constexpr char inUseReason[] =
    "it is in use by a running program; close the program and try again";
// The target's file name plus ".installing" is longer than a name may be in
// its directory, so no install of that target can ever start.
inline constexpr char temporaryNameTooLongReason[] = "the temporary name would be too long";

// A file operation's failure. what() is exactly one of the messages above, so
// nothing the installer decides depends on the rest. The path and the
// operating system's reason ride along for a caller that explains failures
// (package_tool install); the silent installer never looks at them.
class FileError : public std::runtime_error {
 public:
  // `systemError`: errno on POSIX, GetLastError() on Windows, or 0 when the
  // system reported nothing (a short read). `reason`, if not null, says what
  // was wrong in words of our own; with a system error too, it comes first
  // and the system's words follow. `reason` must be a string literal.
  FileError(const char* message, NativePath path, std::uint32_t systemError,
            const char* reason = nullptr)
      : std::runtime_error(message),
        path_(std::move(path)),
        systemError_(systemError),
        reason_(reason) {}
  const NativePath& path() const noexcept { return path_; }
  std::uint32_t systemError() const noexcept { return systemError_; }
  const char* reason() const noexcept { return reason_; }

 private:
  NativePath path_;
  std::uint32_t systemError_;
  const char* reason_;
};

// The calling thread's last system error (errno, GetLastError()). Read it
// before anything else can overwrite it.
std::uint32_t lastSystemError() noexcept;

// The system's own words for `code`, in UTF-8, without a final full stop.
std::string describeSystemError(std::uint32_t code);

// `path` in UTF-8, for messages.
std::string displayPath(const NativePath& path);

// One line for a person: "<message>: <path>: <reason> (<code>)".
std::string describe(const FileError& error);

// Fails with `message` and the system error the failed call just left.
[[noreturn]] inline void failFileOperation(const char* message, const NativePath& path) {
  const std::uint32_t code = lastSystemError();
  throw FileError(message, path, code);
}

// Fails with `message` for a reason the system did not report.
[[noreturn]] inline void failFileOperation(const char* message, const NativePath& path,
                                           const char* reason) {
  throw FileError(message, path, 0, reason);
}

// "Invalid file size", with the size found, so that a caller reading a file
// that is not a package can say what was wrong in its own words.
class InvalidFileSize : public FileError {
 public:
  // `size` is -1 when the size could not be queried; `systemError` then says why.
  InvalidFileSize(const NativePath& path, std::int64_t size, std::uint32_t systemError = 0)
      : FileError(invalidFileSizeMessage, path, systemError, reasonFor(size)), size_(size) {}
  std::int64_t size() const noexcept { return size_; }

 private:
  static const char* reasonFor(std::int64_t size) noexcept {
    if (size == 0) return "the file is empty";
    return size > 0 ? "the file is larger than the limit" : nullptr;
  }
  std::int64_t size_;
};

// Reads a whole file of 1 to `maxSize` bytes. Messages: "Could not open
// file", "Invalid file size" (thrown as InvalidFileSize: the size query
// failed, or the size is 0 or above `maxSize`, checked before any read),
// "Could not read file". A `maxSize` above maxTransferSize counts as maxTransferSize.
PackageImage readWholeFile(const NativePath& path, std::uint64_t maxSize);

// Reads standard input to its end, 1 to `maxSize` bytes (package_tool's "-").
// Messages as readWholeFile's, the path being "-"; more than `maxSize` bytes
// is InvalidFileSize with a size above `maxSize` (not necessarily the whole).
PackageImage readStandardInput(std::uint64_t maxSize);

// How standard input is named in messages.
inline NativePath standardInputName() { return NativePath(1, NativeChar('-')); }

// One read of standard input into `buffer` (the platform's part of
// readStandardInput): the count read, 0 at its end. Message: "Could not read
// file".
std::size_t readStandardInputSome(std::span<std::uint8_t> buffer);

// How namesSameFile treats a symbolic link that `b` itself names: followed
// to the file it leads to, or taken as itself (for a name the installer
// removes as a leftover: removing a link never touches what it leads to).
enum class FinalLink { follow, asItself };

// From now on a write to a pipe whose reader has gone fails (EPIPE) instead
// of ending the process with SIGPIPE: for a program that reports a lost
// output itself. Nothing to do on Windows, where such a write just fails.
void reportBrokenPipes() noexcept;

// Whether `a` and `b` both exist and are one file (after following links),
// whatever the names: the same file as a tool's input and output, or as the
// package and the target, would be destroyed by the write. On POSIX, where
// it cannot be told (an error other than "no such file": an I/O error, a
// stale handle), true: every caller refuses what might be the same file. On
// Windows a name whose delete is pending answers "access denied" while
// another installer moves its file, so there only a file opened on both
// names and found to be one counts.
bool namesSameFile(const NativePath& a, const NativePath& b,
                   FinalLink atB = FinalLink::follow) noexcept;

// How long claiming the temporary file waits for another installer that is
// working on the same target, before giving up with nothing changed.
inline constexpr int temporaryFileWaitSeconds = 20;

// The exit status of a process that a signal ends while it holds a temporary
// file: the file is removed first. On Windows, also that of a process a
// console interrupt ends (see handleConsoleInterrupts).
inline constexpr int terminatedExitStatus = 1;

#ifdef _WIN32
// Ctrl+C, Ctrl+Break, the console closing, logoff and shutdown, from now on:
// before a temporary file is claimed the process ends at once with
// terminatedExitStatus (nothing has been touched); from the claim until the
// move, the run stops at its next step and fails like any other failure (the
// file deleted, "interrupted" as the reason); after the move it completes.
// An interrupt the caller has the process ignore stays ignored. Called once,
// by the program's entry, before the C runtime starts.
void handleConsoleInterrupts() noexcept;
#endif

// The temporary file of one install, written and not yet moved. Made by
// writeFileDurably, consumed by replaceFile; destroying one that was not moved
// deletes the file (the caller's failure path then finds nothing to do).
//
// The lock between installers lives here. The temporary name is fixed: two
// installers of one target must never have their files under that name at
// once, or one's move could put the other's half-written file in place. The
// contract (POSIX; Windows below):
// - What is locked: the temporary file's own inode, not the name or the
//   directory: an exclusive fcntl write lock (an open file description lock
//   where the system has them), held from before the first byte is written
//   until the move is durable. Only a descriptor open for writing can take
//   one, and the file is created 0600, so only its owner (or root) can.
// - Who waits: only another live installer. A file found at the temporary
//   name is probed read-only with a read lock, which conflicts with nothing
//   but a write lock: readers' locks (flock, fcntl read locks, on the file
//   or the directory) never stall an install.
// - What is deleted: only a file shown to be a leftover. A regular file whose
//   probe got the read lock, checked to be still under the name while the
//   lock is held, is one: no installer holds it, and none can lock it while
//   the probe holds it. Links, FIFOs and sockets planted at the name are
//   removed as names. Anything else (a file this user cannot read, a lock
//   error we cannot interpret, a directory) is left alone and fails the
//   claim at once.
// - The creator's own race: between its exclusive create and its lock,
//   another installer may probe the fresh file and remove it as a leftover.
//   The creator then fails to lock it, or finds the name no longer refers to
//   it, and starts again; it never writes an unlocked file.
// - A probe's late removal: two probes may judge one leftover at once, and
//   the slower one remove the name after the faster one has put its own file
//   there. So the move is never by the temporary name: the file is given a
//   second name no other installer makes ("<temporary name>.<inode>"),
//   linked from its own descriptor, or, where no link can be made, renamed
//   from the temporary name and then checked to be the mover's own file;
//   only that second name is moved over the target (see replaceFile).
// - Orphans: a second name left alone (a run killed after a late removal,
//   or between the two renames of a move without links) is removed by a
//   later claim, once a read lock shows no installer holds it.
// - The file is 0600 from its creation to its final mode, whatever the
//   umask, so its own user's next installer can always probe it.
// - Waiting is bounded: temporaryFileWaitSeconds, then "Could not create
//   file" with nothing changed.
// - Not re-entrant: a second claim of the same name in one process waits for
//   the first and then fails. Released when this object is destroyed or the
//   process dies (the kernel drops the lock).
// - The file is created relative to its directory, opened once: the move, the
//   cleanup and the directory flush follow the file even if the directory is
//   renamed meanwhile.
// - On Windows there is no lock; the share modes do its work. The file keeps
//   readers out while it is written (share mode 0), and writers and probes
//   out across its move (the guard shares read and delete, which a rename
//   tolerates; a probe asks for write access), so a probe fails with a
//   sharing violation exactly while an installer holds it: that is waited
//   for (bounded), anything else at the name is a leftover.
class TemporaryFile {
 public:
  // `directory`: POSIX, the open directory holding the file, whose entry
  // `path`'s last component names; -1 on Windows.
  TemporaryFile(NativePath path, std::intptr_t handle, std::intptr_t directory = -1) noexcept
      : path_(std::move(path)), handle_(handle), directory_(directory) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)),
        handle_(std::exchange(other.handle_, -1)),
        directory_(std::exchange(other.directory_, -1)),
        moved_(std::exchange(other.moved_, true)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const NativePath& path() const noexcept { return path_; }
  std::intptr_t handle() const noexcept { return handle_; }
  std::intptr_t directory() const noexcept { return directory_; }
  void markMoved() noexcept { moved_ = true; }
  bool moved() const noexcept { return moved_; }

 private:
  NativePath path_;
  std::intptr_t handle_ = -1;     // POSIX: the open, locked descriptor
  std::intptr_t directory_ = -1;  // POSIX: the descriptor of its directory
  bool moved_ = false;
};

// Creates `temporaryPath` afresh with exclusive access (a leftover or a
// planted link at the name is removed, never written through; see
// TemporaryFile for what is never removed), writes all of `bytes` (on
// Windows, more than maxTransferSize fail rather than being cut short) and
// forces them to stable storage. Where the platform has them, the new file
// takes the owner, group, permission bits and access ACL of `modelPath` when
// that file exists, as far as the system permits (never setuid or setgid,
// file capabilities or other security attributes: a new program must not
// inherit privileges). A `modelPath` that exists and is not a regular file,
// directly or through symbolic links (a device, a FIFO, a socket, a
// directory), is refused before anything is created: "Could not replace
// application"; so is a directory the move could not happen in. Otherwise
// messages: "Could not create file", "Could not finish writing file".
TemporaryFile writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                               const NativePath& modelPath);

// replaceFile's failure when, at the moment of the move, the file it wrote
// has lost its name. Only a probe that judged an earlier file under the name
// a leftover, and removed the name a moment too late, does that. Nothing was
// moved and the file is gone: writing again under a fresh claim is safe. (On
// Windows: the file was removed as a leftover in the moment between its
// close and the move.)
class TemporaryNameLost : public FileError {
 public:
  explicit TemporaryNameLost(const NativePath& path)
      : FileError(replaceFailedMessage, path, 0, "the temporary name was taken over") {}
};

// Moves the temporary file over `targetPath` in one step, durably: on POSIX
// through a second name, "<temporary name>.<inode number>", linked from its
// descriptor (or, where no link can be made, the temporary name renamed to
// it and checked), so that only this very file can be moved, whatever stands
// at the temporary name by then. Message: "Could not replace application".
void replaceFile(TemporaryFile&& file, const NativePath& targetPath);

// Deletes the file if it can; never fails. A temporary file that another
// installer holds (see TemporaryFile) is left to that installer.
void deleteFileQuietly(const NativePath& path) noexcept;

}  // namespace qev

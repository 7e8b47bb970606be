// POSIX file layer, part 1: descriptors and the system-call wrappers every
// other part uses.
//
// Contract: every function here is a thin, documented wrapper; none keeps
// state. Those marked "signal-safe" call only async-signal-safe functions and
// allocate nothing, so the signal handler may use them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <utility>

#include "file_ops.h"

namespace qev::posix {

// Owns one file descriptor; closes it on every path unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      closeQuietly();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { closeQuietly(); }

  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes exactly once, keeping errno (see the .cpp for why never twice).
  void closeQuietly() noexcept;

 private:
  int fd_;
};

inline bool sameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the entry `leaf` of `directory` (a final symlink not followed) is to
// the file open as `fd`. Signal-safe.
enum class Entry { same, other, absent, unknown };
Entry compareEntry(int directory, const char* leaf, int fd) noexcept;

// Removes `leaf` if it still refers to the file open as `fd`; false only if
// that could not be found out or done (tried a few times: a momentary error
// must not leave a name behind after a successful install).
bool removeIfStillOurs(int directory, const char* leaf, int fd) noexcept;

// A path as its directory (as open() understands it) and its last component.
struct PathParts {
  NativePath directory;
  NativePath leaf;
};
PathParts splitPath(const NativePath& path);

// Opens a directory to work in by descriptor. Readable where it may be (the
// directory flush and the leftover scan need that); a write-and-search-only
// directory (0333) is opened O_PATH, which is all creating, renaming and
// removing names relative to it needs.
FileDescriptor openDirectory(const NativePath& path) noexcept;

// The longest name `directory` takes (NAME_MAX where the system cannot say).
long nameMax(int directory) noexcept;

// Whether the directory refuses renames and deletions (append-only or
// immutable): the image could be written but never moved nor removed. False
// where it cannot be told (an O_PATH descriptor, a system without the flags).
bool directoryRefusesMoves(int directory) noexcept;

// rename() that never replaces what stands at `to` (EEXIST instead), where
// the system can promise that; elsewhere it checks first, which only a
// process racing this very installer could defeat.
int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) noexcept;

// The installers' lock (see TemporaryFile): F_WRLCK for an installer's own
// file, F_RDLCK for a probe, never blocking.
enum class LockResult { locked, held, unsupported, unknown };
LockResult tryLock(int fd, short type) noexcept;

}  // namespace qev::posix

// POSIX file layer: the operations file_ops.h declares, built from its parts
// (each with its contract at its top):
// - posix_descriptor: descriptors and system-call wrappers;
// - posix_signals: the cleanup a terminating signal does;
// - posix_protocol: claiming the temporary name, probing, the move;
// - posix_metadata: what the new file inherits from the target;
// - posix_seam.h: the hook tests pause the protocol with.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "file_ops.h"
#include "posix_descriptor.h"
#include "posix_metadata.h"
#include "posix_protocol.h"
#include "posix_seam.h"
#include "posix_signals.h"

namespace qev {

using posix::FileDescriptor;

std::uint32_t lastSystemError() noexcept { return static_cast<std::uint32_t>(errno); }

std::string describeSystemError(std::uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

std::string displayPath(const NativePath& path) { return path; }

PackageImage readWholeFile(const NativePath& path, std::uint64_t maxSize) {
  // O_NONBLOCK: a FIFO or device at the path must never block the installer
  // in open(); it is rejected below as not a file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
#ifdef O_PATH
  if (!file.valid() && errno == EWOULDBLOCK) {
    // A regular file under a write lease. Reopen the very file that was
    // looked at, never the name again (which could meanwhile be a FIFO): an
    // O_PATH descriptor pins it without breaking the lease, and opening it
    // through /proc waits for the lease holder like any open of a file.
    FileDescriptor pinned(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat entry {};
    if (pinned.valid() && ::fstat(pinned.get(), &entry) == 0 && S_ISREG(entry.st_mode)) {
      const std::string viaProc = "/proc/self/fd/" + std::to_string(pinned.get());
      file = FileDescriptor(::open(viaProc.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    } else {
      errno = EWOULDBLOCK;
    }
  }
#endif
  if (!file.valid()) failFileOperation(openFailedMessage, path);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw InvalidFileSize(path, -1, lastSystemError());
  if (!S_ISREG(info.st_mode))
    failFileOperation(openFailedMessage, path, "it is not a regular file");
  if (info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > std::min(maxSize, maxTransferSize)) {
    throw InvalidFileSize(path, info.st_size);
  }

  PackageImage image(static_cast<std::uint64_t>(info.st_size));
  std::uint64_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::read(file.get(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFileOperation(readFailedMessage, path);
    if (n == 0) failFileOperation(readFailedMessage, path, "the file shrank while it was read");
    done += static_cast<std::uint64_t>(n);
  }
  return image;
}

std::size_t readStandardInputSome(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) failFileOperation(readFailedMessage, standardInputName());
  }
}

void reportBrokenPipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

bool namesSameFile(const NativePath& a, const NativePath& b, FinalLink atB) noexcept {
  struct stat first {};
  struct stat second {};
  // "Not the same" only when the name reaches no file: it does not exist,
  // or the path cannot be followed (too long, a file where a directory
  // should be, a directory this user may not search), which stops every
  // later step of the run by that path just the same, before anything is
  // touched (and a path too long is refused by writeFileDurably and
  // deleteFileQuietly on their own). Any other failure (EIO, ESTALE,
  // ENOMEM) cannot rule it out: the callers refuse.
  const auto unknown = [] {
    return errno != ENOENT && errno != ENAMETOOLONG && errno != ENOTDIR && errno != EACCES;
  };
  if (::stat(a.c_str(), &first) != 0) return unknown();
  const int found =
      atB == FinalLink::follow ? ::stat(b.c_str(), &second) : ::lstat(b.c_str(), &second);
  if (found != 0) return unknown();
  return posix::sameFile(first, second);
}

TemporaryFile::~TemporaryFile() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  const int directory = static_cast<int>(directory_);
  {
    // Disarmed on every path: a handler left armed would remove a name that
    // is no longer this file's to remove.
    const posix::TerminatingSignalsBlocked blocked;
    if (!moved_) {
      // Not moved: remove the file while the lock still keeps other
      // installers out, and only if the name is still ours.
      posix::removeIfStillOurs(directory, posix::splitPath(path_).leaf.c_str(), fd);
    }
    posix::disarm();
  }
  ::close(fd);
  if (directory >= 0) ::close(directory);
}

TemporaryFile writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                               const NativePath& modelPath) {
  // Every check below works relative to the directory's descriptor; a path
  // too long for the system to resolve could not be checked by name
  // (namesSameFile) at all, so it is refused before anything else.
  if (temporaryPath.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    failFileOperation(createFailedMessage, temporaryPath);
  }
  const posix::PathParts parts = posix::splitPath(temporaryPath);
  const posix::PathParts model = posix::splitPath(modelPath);
  // Everything below works relative to this descriptor, so the write, the
  // move and any cleanup follow the directory if it is renamed meanwhile.
  FileDescriptor directory = posix::openDirectory(parts.directory);
  if (!directory.valid()) failFileOperation(createFailedMessage, temporaryPath);
  if (parts.leaf.size() > static_cast<std::size_t>(posix::nameMax(directory.get()))) {
    throw FileError(createFailedMessage, temporaryPath, ENAMETOOLONG, temporaryNameTooLongReason);
  }
  // The model is the target, beside the temporary file: looked at through
  // the same descriptor. (Elsewhere only when a caller asks for it.)
  FileDescriptor modelDirectory;
  if (model.directory != parts.directory) {
    modelDirectory = posix::openDirectory(model.directory);
    if (!modelDirectory.valid() && errno != ENOENT) {
      failFileOperation(replaceFailedMessage, modelPath);
    }
  }
  const int modelAt = model.directory == parts.directory ? directory.get() : modelDirectory.get();
  const posix::Model target =
      modelAt < 0 ? posix::Model{} : posix::examineTarget(modelAt, model.leaf.c_str(), modelPath);
  if (posix::directoryRefusesMoves(directory.get())) {
    failFileOperation(replaceFailedMessage, parts.directory,
                      "the directory is append-only or immutable: nothing in it can be replaced");
  }

  posix::Movers movers;
  struct stat directoryStatus {};
  if (target.exists && ::fstat(directory.get(), &directoryStatus) == 0 &&
      (directoryStatus.st_mode & S_ISVTX) != 0) {
    movers = {true, target.status.st_uid, directoryStatus.st_uid};
  }
  FileDescriptor claimed =
      posix::claimTemporaryFile(temporaryPath, directory.get(), parts.leaf.c_str(), movers);
  const int fd = claimed.get();
  TemporaryFile file(temporaryPath, claimed.release(), directory.release());
  posix::removeOrphanedMoveLinks(static_cast<int>(file.directory()), parts.leaf.c_str());

  std::uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failFileOperation(writeFailedMessage, temporaryPath);
    done += static_cast<std::uint64_t>(n);
  }
  posix::reachStep(posix::Step::written);

  // The final mode, ACL, owner and group only now: until here the file was
  // 0600, so its owner could always open it, and a probe could tell it from
  // a leftover whatever the target's mode.
  posix::applyModel(fd, target, temporaryPath);
  posix::reachStep(posix::Step::metadataSet);

  // One fsync, never retried: after a failed fsync the kernel may have
  // dropped the dirty pages, so a second call can report success for data
  // that never reached the disk. It covers the metadata set above.
  if (::fsync(fd) != 0) failFileOperation(writeFailedMessage, temporaryPath);
  posix::reachStep(posix::Step::flushed);
  // The descriptor stays open: it holds the lock until the move is durable.
  return file;
}

void replaceFile(TemporaryFile&& file, const NativePath& targetPath) {
  TemporaryFile held = std::move(file);
  const posix::PathParts from = posix::splitPath(held.path());
  const posix::PathParts to = posix::splitPath(targetPath);
  // The temporary file lies in the target's directory: the one descriptor
  // serves both, so a renamed directory moves with the install. A target
  // elsewhere (only ever asked for directly) gets its own.
  FileDescriptor other;
  int toDirectory = static_cast<int>(held.directory());
  if (to.directory != from.directory) {
    other = posix::openDirectory(to.directory);
    if (!other.valid()) failFileOperation(replaceFailedMessage, targetPath);
    toDirectory = other.get();
  }
  // A signal waits until the move is durable: from the rename on there is no
  // temporary file left to remove, and the target is whole. Disarmed before
  // the signals are let in again whenever the temporary name is no longer
  // this file's.
  const posix::TerminatingSignalsBlocked blocked;
  try {
    posix::moveIntoPlace(held, from.leaf.c_str(), toDirectory, to.leaf.c_str(), targetPath);
  } catch (...) {
    if (held.moved()) posix::disarm();
    throw;
  }
  posix::disarm();
}

void deleteFileQuietly(const NativePath& path) noexcept {
  // A path too long to resolve was never checked by name (namesSameFile):
  // it may be the package itself. Nothing of this run's can be there anyway.
  if (path.size() >= PATH_MAX) return;
  try {
    const posix::PathParts parts = posix::splitPath(path);
    const FileDescriptor directory = posix::openDirectory(parts.directory);
    if (directory.valid()) posix::removeIfLeftover(directory.get(), parts.leaf.c_str());
  } catch (...) {
    // Out of memory splitting the path: nothing removed, which is allowed.
  }
}

}  // namespace qev

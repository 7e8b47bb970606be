// POSIX file layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <utility>

#include "file_ops.h"

namespace qev {
namespace {

// Owns one file descriptor; closes it on every path unless closed explicitly.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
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

  // Closes exactly once. A failed close is never retried: on Linux the
  // descriptor is gone either way, and a retry could close a descriptor
  // another part of the process has just been given.
  void closeQuietly() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name `path` (not following a final symlink) still refers to the
// file open as `fd`.
bool nameRefersTo(const NativePath& path, int fd) noexcept {
  struct stat byName {};
  struct stat byDescriptor {};
  return ::lstat(path.c_str(), &byName) == 0 && ::fstat(fd, &byDescriptor) == 0 &&
         sameFile(byName, byDescriptor);
}

// The installers' lock on a temporary file (see TemporaryFile). A write lock,
// so only a descriptor open for writing can hold it; flock would do for any
// reader. Open file description locks where the system has them: a classic
// fcntl lock belongs to the process and vanishes when it closes any other
// descriptor of the file. Never blocks.
enum class LockResult { locked, heldByAnother, unsupported };

LockResult tryLockForWriting(int fd) noexcept {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start = l_len = 0: the whole file
#ifdef F_OFD_SETLK
  const int rc = ::fcntl(fd, F_OFD_SETLK, &lock);
#else
  const int rc = ::fcntl(fd, F_SETLK, &lock);
#endif
  if (rc == 0) return LockResult::locked;
  return errno == EAGAIN || errno == EACCES ? LockResult::heldByAnother : LockResult::unsupported;
}

// --- Termination signals -------------------------------------------------
// SIGTERM, SIGINT or SIGHUP while this process holds a temporary file it
// created: the handler removes the file and ends the process. Everything the
// handler reads is prepared beforehand, with the signals blocked, and it calls
// only unlink and _exit, which are async-signal-safe.

const int terminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::string armedPathStorage;              // written only with the signals blocked
const char* volatile armedPath = nullptr;  // what the handler removes, if set
volatile std::sig_atomic_t armed = 0;

extern "C" void onTerminationSignal(int signal) {
  if (armed) {
    ::unlink(armedPath);
    ::_exit(terminatedExitStatus);
  }
  // Nothing of ours to remove: end as if no handler had been installed. The
  // signal is blocked while the handler runs, so it arrives on return.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Installs the handler once, for the signals the process does not ignore (a
// caller that ignores SIGHUP, as nohup does, keeps it ignored). SIGXFSZ is
// ignored for good: a file size limit then fails a write with EFBIG, which the
// write path reports and cleans up after, instead of killing the process
// with a partial file left behind.
void prepareSignalHandling() noexcept {
  static bool done = false;
  if (done) return;
  done = true;
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : terminationSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : terminationSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

// Blocks the termination signals for its lifetime: around a change the handler
// must see whole (arming, disarming), and around the move and the directory
// flush, which are deferred rather than cut short.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : terminationSignals) sigaddset(&set, signal);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~TerminationSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Call with the signals blocked. `path` is copied beforehand by the caller.
void arm() noexcept {
  armedPath = armedPathStorage.c_str();
  armed = 1;
}
void disarm() noexcept { armed = 0; }

// --- Claiming the temporary name -----------------------------------------

enum class Removal { done, heldByAnother, failed };

// Removes whatever stands at `path`, unless it is a temporary file that
// another installer holds.
Removal removeUnlessHeld(const NativePath& path) noexcept {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return errno == ENOENT ? Removal::done : Removal::failed;
  if (S_ISREG(entry.st_mode)) {
    // O_WRONLY because the lock needs it; no O_TRUNC, the bytes are not ours;
    // O_NONBLOCK so that nothing can make the open wait; O_NOFOLLOW because
    // the entry may have become a link since the lstat.
    FileDescriptor existing(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (existing.valid()) {
      const LockResult lock = tryLockForWriting(existing.get());
      if (lock == LockResult::heldByAnother) return Removal::heldByAnother;
      // Locked (or locks unsupported here): the name must still refer to the
      // file we hold, else it changed under us and the caller looks again.
      if (!nameRefersTo(path, existing.get())) return Removal::done;
      // Removed while the lock is held, so no installer can be using it.
      return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Removal::done : Removal::failed;
    }
    // A file this process may not write: no installer it could coordinate
    // with holds it for this target. Removed like any other leftover.
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Removal::done : Removal::failed;
}

// Creates `path` afresh, exclusively, and takes the installers' lock on it.
// On return the termination handler is armed to remove it.
TemporaryFile claimTemporaryFile(const NativePath& path, mode_t mode) {
  prepareSignalHandling();
  NativePath copy = path;  // allocated before the signals are blocked
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(temporaryFileWaitSeconds);
  for (;;) {
    {
      const TerminationSignalsBlocked blocked;  // the file never exists unrecorded
      // O_EXCL | O_NOFOLLOW: a new inode, never an existing file or a link
      // planted at this predictable name.
      FileDescriptor file(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (file.valid()) {
        // A brand-new file, open only here: the lock cannot be held by
        // anyone else. A file system without locks is used unlocked.
        tryLockForWriting(file.get());
        armedPathStorage.swap(copy);
        arm();
        return TemporaryFile(path, file.release());
      }
      if (errno != EEXIST) failFileOperation(createFailedMessage);
    }
    switch (removeUnlessHeld(path)) {
      case Removal::done:
        continue;
      case Removal::failed:
        failFileOperation(createFailedMessage);
      case Removal::heldByAnother:
        if (std::chrono::steady_clock::now() >= deadline) failFileOperation(createFailedMessage);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
    }
  }
}

// The directory that holds `path`, as open() understands it.
NativePath parentDirectory(const NativePath& path) {
  const auto slash = path.find_last_of('/');
  if (slash == NativePath::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

PackageImage readWholeFile(const NativePath& path, std::uint64_t maxSize) {
  // O_NONBLOCK: a FIFO or device planted at the path must never block the
  // installer in open(); it is rejected below as not a file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid() && errno == EWOULDBLOCK) {
    // A regular file under a write lease: open it the ordinary way, which
    // waits for the lease holder to let go (the kernel bounds that wait).
    struct stat entry {};
    if (::stat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
      file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  if (!file.valid()) failFileOperation(openFailedMessage);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw InvalidFileSize(-1);
  if (!S_ISREG(info.st_mode)) failFileOperation(openFailedMessage);
  if (info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > std::min(maxSize, maxTransferSize)) {
    throw InvalidFileSize(info.st_size);
  }

  PackageImage image(static_cast<std::uint64_t>(info.st_size));
  std::uint64_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::read(file.get(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failFileOperation(readFailedMessage);  // error, or the file shrank
    done += static_cast<std::uint64_t>(n);
  }
  return image;
}

TemporaryFile::~TemporaryFile() {
  if (handle_ < 0) return;
  if (!moved_) {
    // Not moved: remove the file while the lock still keeps other installers
    // out, and only if the name is still ours.
    const TerminationSignalsBlocked blocked;
    if (nameRefersTo(path_, static_cast<int>(handle_))) ::unlink(path_.c_str());
    disarm();
  }
  ::close(static_cast<int>(handle_));
}

TemporaryFile writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                               const NativePath& modelPath) {
  // Only a file (or a symlink, which is replaced, its destination left alone)
  // may be replaced: a device, FIFO or socket at the target is not an
  // application, and renaming over it would destroy the node.
  struct stat entry {};
  if (::lstat(modelPath.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode) &&
      !S_ISLNK(entry.st_mode)) {
    failFileOperation(replaceFailedMessage);
  }

  // Keep the application's owner, group and permission bits across an update
  // (losing the executable bit, or the group's access, is the classic
  // self-updater bug). A new application gets 0777 less the umask, as a
  // linker's output would. Setuid/setgid are never carried over.
  struct stat model {};
  const bool keepMode = ::stat(modelPath.c_str(), &model) == 0 && S_ISREG(model.st_mode);

  TemporaryFile file = claimTemporaryFile(temporaryPath, keepMode ? 0600 : 0777);
  const int fd = static_cast<int>(file.handle());
  if (keepMode) {
    // Owner and group before the mode: chown may clear mode bits. A caller
    // who may not give the file away (not root) may still be able to set the
    // group, if it is one of theirs; otherwise the file stays theirs.
    if (::fchown(fd, model.st_uid, model.st_gid) != 0)
      ::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
    if (::fchmod(fd, model.st_mode & 0777) != 0) failFileOperation(createFailedMessage);
  }

  std::uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failFileOperation(writeFailedMessage);
    done += static_cast<std::uint64_t>(n);
  }
  // One fsync, never retried: after a failed fsync the kernel may have
  // dropped the dirty pages, so a second call can report success for data
  // that never reached the disk.
  if (::fsync(fd) != 0) failFileOperation(writeFailedMessage);
  // The descriptor stays open: it holds the lock until the move is durable.
  return file;
}

void replaceFile(TemporaryFile&& file, const NativePath& targetPath) {
  TemporaryFile held = std::move(file);
  // Open the directory first, so that a directory we cannot flush stops the
  // install before the target is touched.
  FileDescriptor directory(
      ::open(parentDirectory(targetPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) failFileOperation(replaceFailedMessage);

  {
    // A termination signal waits until the move is durable: from the rename
    // on there is no temporary file left to remove, and the target is whole.
    const TerminationSignalsBlocked blocked;
    // Installers keep out of a held file; anything else that swapped the
    // name must not have its file moved into place in our name.
    if (!nameRefersTo(held.path(), static_cast<int>(held.handle()))) {
      failFileOperation(replaceFailedMessage);
    }
    if (::rename(held.path().c_str(), targetPath.c_str()) != 0) {
      failFileOperation(replaceFailedMessage);
    }
    held.markMoved();
    disarm();
    // rename() changes only the directory entry; until the directory itself
    // is flushed, a power cut can bring back the old target. Some file
    // systems cannot sync a directory and say so with EINVAL or EBADF:
    // nothing more can be done there. Any other failure is reported,
    // although the new image is already in place by now.
    if (::fsync(directory.get()) != 0 && errno != EINVAL && errno != EBADF) {
      failFileOperation(replaceFailedMessage);
    }
  }
}

void deleteFileQuietly(const NativePath& path) noexcept { removeUnlessHeld(path); }

}  // namespace qev

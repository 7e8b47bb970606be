// POSIX file layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>  // FS_IOC_GETFLAGS and the append-only/immutable flags
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "file_ops.h"

namespace qev {
namespace {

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

  // Closes exactly once. A failed close is never retried: on Linux the
  // descriptor is gone either way, and a retry could close a descriptor
  // another part of the process has just been given. errno is kept, so a
  // failure can close its descriptor before it reports.
  void closeQuietly() noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(std::exchange(fd_, -1));
      errno = saved;
    }
  }

 private:
  int fd_;
};

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the entry `leaf` of `directory` (not following a final symlink) is to
// the file open as `fd`. Only fstatat and fstat: the signal handler uses it
// too.
enum class Entry { same, other, absent, unknown };
Entry compareEntry(int directory, const char* leaf, int fd) noexcept {
  struct stat byName {};
  struct stat byDescriptor {};
  if (::fstatat(directory, leaf, &byName, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Entry::absent : Entry::unknown;
  }
  if (::fstat(fd, &byDescriptor) != 0) return Entry::unknown;
  return sameFile(byName, byDescriptor) ? Entry::same : Entry::other;
}

bool entryRefersTo(int directory, const char* leaf, int fd) noexcept {
  return compareEntry(directory, leaf, fd) == Entry::same;
}

// The second name an installer gives its own file at the move:
// "<leaf>.<inode number>". Unique while the file lives, so no other installer
// ever makes it or removes it, and a probe that shows a file a leftover can
// name it too. False if the name would be too long for the directory.
bool moveLinkName(const char* leaf, const struct stat& file, char (&name)[NAME_MAX + 1]) noexcept {
  const int length = std::snprintf(name, sizeof name, "%s.%llu", leaf,
                                   static_cast<unsigned long long>(file.st_ino));
  return length > 0 && length <= NAME_MAX;
}

// Removes `leaf` if it still refers to the file open as `fd`; false only if
// that could not be found out or done. Tried a few times: a momentary error
// must not leave a name behind after a successful install.
bool removeIfStillOurs(int directory, const char* leaf, int fd) noexcept {
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (compareEntry(directory, leaf, fd)) {
      case Entry::absent:
      case Entry::other:  // not ours to remove
        return true;
      case Entry::unknown:
        continue;
      case Entry::same:
        if (::unlinkat(directory, leaf, 0) == 0 || errno == ENOENT) return true;
    }
  }
  return false;
}

// A path as its directory (as open() understands it) and its last component.
struct PathParts {
  NativePath directory;
  NativePath leaf;
};

PathParts splitPath(const NativePath& path) {
  const auto slash = path.find_last_of('/');
  if (slash == NativePath::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

FileDescriptor openDirectory(const NativePath& path) noexcept {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// --- The installers' lock (see TemporaryFile) ------------------------------

enum class LockResult { locked, held, unsupported, unknown };

// Takes a lock of `type` (F_WRLCK for an installer's own file, F_RDLCK for a
// probe) on the whole file, never blocking. Open file description locks
// where the system has them: a classic fcntl lock belongs to the process and
// vanishes when it closes any other descriptor of the file. Only errors that
// say "this file system has no locks" count as unsupported; anything else we
// cannot interpret (ENOLCK from a lock service that is down) is reported as
// unknown, which callers treat like a held lock: a file that might be a live
// installer's is never deleted.
LockResult tryLock(int fd, short type) noexcept {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;  // l_start = l_len = 0: the whole file
#ifdef F_OFD_SETLK
  int rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  // A kernel older than open file description locks says EINVAL for the
  // command itself: fall back to a classic lock before judging the file.
  if (rc != 0 && errno == EINVAL) rc = ::fcntl(fd, F_SETLK, &lock);
#else
  const int rc = ::fcntl(fd, F_SETLK, &lock);
#endif
  if (rc == 0) return LockResult::locked;
  switch (errno) {
    case EAGAIN:
    case EACCES:
      return LockResult::held;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return LockResult::unsupported;
    default:
      return LockResult::unknown;
  }
}

// --- Signals ---------------------------------------------------------------
// A signal that would end the process while it holds a temporary file it
// created: the handler removes the file and ends the process with status 1.
// Everything the handler reads is prepared beforehand, with the signals
// blocked, and it calls only fstatat, fstat, unlinkat, _exit, signal and
// raise, which are async-signal-safe.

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
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
  return set;
}

NativePath armedLeafStorage;  // written only with the signals blocked
const char* volatile armedLeaf = nullptr;
volatile int armedDirectory = -1;
volatile int armedFile = -1;
volatile std::sig_atomic_t armed = 0;
bool signalsPrepared = false;  // a plain flag: no guarded static on this path

extern "C" void onTerminatingSignal(int signal) {
  if (armed) {
    // Only if the name is still ours: a file another installer has since put
    // there is not ours to remove.
    if (entryRefersTo(armedDirectory, armedLeaf, armedFile)) {
      ::unlinkat(armedDirectory, armedLeaf, 0);
    }
    ::_exit(terminatedExitStatus);
  }
  // Nothing of ours to remove: end as if no handler had been installed. The
  // signal is blocked while the handler runs, so it arrives on return.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Installs the handler once, for each terminating signal whose action is
// still the default: a signal the caller ignores (nohup's SIGHUP) stays
// ignored, and a handler someone else installed (a sanitizer's) stays theirs.
// SIGXFSZ is ignored for good: a file size limit then fails a write with
// EFBIG, which the write path reports and cleans up after, instead of killing
// the process with a partial file left behind.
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

// Blocks the terminating signals for its lifetime: around a change the
// handler must see whole (arming, disarming), and around the move and the
// directory flush, which are deferred rather than cut short.
class TerminatingSignalsBlocked {
 public:
  TerminatingSignalsBlocked() noexcept {
    const sigset_t set = terminatingSet();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~TerminatingSignalsBlocked() {
    const int saved = errno;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
  TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Call with the signals blocked, the leaf already in armedLeafStorage.
void arm(int directory, int file) noexcept {
  armedLeaf = armedLeafStorage.c_str();
  armedDirectory = directory;
  armedFile = file;
  armed = 1;
}
void disarm() noexcept { armed = 0; }

// --- Claiming the temporary name -------------------------------------------

enum class Probe { removed, held, refused };

struct ProbeResult {
  Probe outcome;
  int error = 0;                 // errno behind `refused` or behind a wait
  const char* reason = nullptr;  // for `refused` without an errno
};

// Who could ever move a file over the target, when that is known: in a
// sticky directory (/tmp, a shared drop folder) only the target's owner, the
// directory's owner and root may replace the target. A held file at the
// temporary name owned by anyone else is no installer of this target, only
// someone in the way: it is not waited for.
struct Movers {
  bool known = false;
  uid_t targetOwner = 0;
  uid_t directoryOwner = 0;
  bool mayMove(uid_t owner) const noexcept {
    return !known || owner == 0 || owner == targetOwner || owner == directoryOwner;
  }
};

// Looks at whatever stands at `leaf` in `directory` and removes it if it is
// shown to be a leftover (see TemporaryFile for the rules).
ProbeResult probeAndRemove(int directory, const char* leaf, const Movers& movers = {}) noexcept {
  const auto removeName = [&]() -> ProbeResult {
    if (::unlinkat(directory, leaf, 0) == 0 || errno == ENOENT) return {Probe::removed};
    return {Probe::refused, errno};
  };
  struct stat entry {};
  if (::fstatat(directory, leaf, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ProbeResult{Probe::removed} : ProbeResult{Probe::refused, errno};
  }
  if (S_ISDIR(entry.st_mode)) {
    return {Probe::refused, 0, "a directory stands at the temporary name"};
  }
  // A link, FIFO, socket or device planted at the name: removing the name
  // never touches what it points to, and no installer ever makes one.
  if (!S_ISREG(entry.st_mode)) return removeName();

  // Read-only and a read lock: it needs only read access, coexists with any
  // reader's locks, and conflicts only with an installer's write lock.
  // O_NONBLOCK so that nothing can make the open wait; O_NOFOLLOW because
  // the entry may have become a link since it was looked at.
  FileDescriptor existing(
      ::openat(directory, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!existing.valid()) {
    if (errno == ENOENT || errno == ELOOP) return {Probe::removed};  // changed: look again
    // EACCES above all: a file this user cannot read cannot be shown to be a
    // leftover, and may be another user's live install.
    return {Probe::refused, errno};
  }
  struct stat opened {};
  if (::fstat(existing.get(), &opened) != 0) return {Probe::refused, errno};
  if (!S_ISREG(opened.st_mode) || !sameFile(opened, entry)) return {Probe::removed};  // look again

  switch (tryLock(existing.get(), F_RDLCK)) {
    case LockResult::held:
      // Held, but by no one who could ever complete an install here: its
      // name may go (if this user may remove it), never its holder's data.
      if (!movers.mayMove(opened.st_uid)) return removeName();
      return {Probe::held, EAGAIN};
    case LockResult::unknown:
      return {Probe::held, errno};
    case LockResult::locked:
    case LockResult::unsupported:
      break;
  }
  // While the read lock is held no installer can lock this file, and one
  // that created it and has not locked it yet will fail to and start again.
  // The name must still refer to it, else it changed under us: look again.
  if (!entryRefersTo(directory, leaf, existing.get())) return {Probe::removed};
  // An installer killed in the moment of its move may also have left the
  // file's move link. It goes first: the temporary name is the only way a
  // later run finds it, so if it cannot be removed, neither is that name.
  char moveLink[NAME_MAX + 1];
  if (moveLinkName(leaf, opened, moveLink) &&
      !removeIfStillOurs(directory, moveLink, existing.get())) {
    return {Probe::refused, errno};
  }
  return removeName();
}

// Creates `leaf` in `directory` afresh, exclusively, 0600, and takes the
// installers' lock on it. On return the signal handler is armed to remove it.
FileDescriptor claimTemporaryFile(const NativePath& path, int directory, const NativePath& leaf,
                                  const Movers& movers) {
  prepareSignalHandling();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(temporaryFileWaitSeconds);
  for (;;) {
    {
      const TerminatingSignalsBlocked blocked;  // the file never exists unrecorded
      // O_EXCL | O_NOFOLLOW: a new inode, never an existing file or a link
      // planted at this predictable name. O_RDWR: a read for the probe's
      // sake is harmless, and the lock needs write access.
      FileDescriptor file(::openat(directory, leaf.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.valid()) {
        const LockResult lock = tryLock(file.get(), F_WRLCK);
        if (lock == LockResult::unknown) {
          // No lock, and no way to know another installer could not barge
          // in: this file is ours alone, so remove it and give up.
          const int error = errno;
          if (entryRefersTo(directory, leaf.c_str(), file.get())) {
            ::unlinkat(directory, leaf.c_str(), 0);
          }
          errno = error;
          failFileOperation(createFailedMessage, path);
        }
        // Held: a probe got to the fresh file first and will remove it.
        // Locked, but the name has gone: a probe removed it before we
        // locked. Either way it is not ours to write; start again. (A file
        // system without locks is used unlocked, as the best it allows.)
        if (lock != LockResult::held && entryRefersTo(directory, leaf.c_str(), file.get())) {
          armedLeafStorage = leaf;  // no allocation: capacity reserved by the caller
          arm(directory, file.get());
          return file;
        }
        // A race lost to a probe is over at once; only a reader locking
        // every fresh file could repeat it, and the deadline bounds that.
        if (std::chrono::steady_clock::now() < deadline) continue;
        failFileOperation(createFailedMessage, path, "another process kept locking the new file");
      }
      if (errno != EEXIST) failFileOperation(createFailedMessage, path);
    }
    const ProbeResult probe = probeAndRemove(directory, leaf.c_str(), movers);
    switch (probe.outcome) {
      case Probe::removed:
        continue;
      case Probe::refused:
        if (probe.error != 0) {
          errno = probe.error;
          failFileOperation(createFailedMessage, path);
        }
        failFileOperation(createFailedMessage, path, probe.reason);
      case Probe::held:
        if (std::chrono::steady_clock::now() >= deadline) {
          if (probe.error != EAGAIN) {
            errno = probe.error;
            failFileOperation(createFailedMessage, path);
          }
          failFileOperation(createFailedMessage, path, "another installer is still writing it");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
    }
  }
}

// Whether the directory refuses renames and deletions (append-only or
// immutable): the image could be written but never moved nor removed.
bool directoryRefusesMoves(int directory) noexcept {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  int flags = 0;
  return ::ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
  (void)directory;
  return false;
#endif
}

// The POSIX access ACL travels with the permission bits: without it a user
// granted access by the ACL alone loses it. Only this attribute: capabilities
// and other security attributes must never reach a new program, and user
// attributes describe the old file, not the new one.
constexpr char accessAclAttribute[] = "system.posix_acl_access";

// The model's access ACL, empty when it has none or the system has none. Any
// other failure to read it fails the install: dropping it silently could lock
// out users the ACL lets in.
std::vector<char> readAccessAcl(const NativePath& modelPath) {
#ifdef __linux__
  const auto none = [&] {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return true;
    failFileOperation(createFailedMessage, modelPath);
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::getxattr(modelPath.c_str(), accessAclAttribute, nullptr, 0);
    if (size == 0 || (size < 0 && none())) return {};
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got =
        ::getxattr(modelPath.c_str(), accessAclAttribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE && none()) return {};  // ERANGE: it grew meanwhile; ask again
  }
  errno = ERANGE;
  failFileOperation(createFailedMessage, modelPath);
#else
  (void)modelPath;
  return {};
#endif
}

// Gives the new file exactly the model's access ACL. A model without one
// means none: the new file may have inherited one from the directory's
// default ACL, which would grant what the old file did not.
bool writeAccessAcl(int fd, const std::vector<char>& acl) noexcept {
#ifdef __linux__
  if (acl.empty()) {
    return ::fremovexattr(fd, accessAclAttribute) == 0 || errno == ENODATA || errno == ENOTSUP ||
           errno == EOPNOTSUPP;
  }
  return ::fsetxattr(fd, accessAclAttribute, acl.data(), acl.size(), 0) == 0;
#else
  (void)fd;
  return acl.empty();
#endif
}

// What the new file takes from the file it replaces.
struct Model {
  bool exists = false;
  struct stat status {};
  std::vector<char> acl;
};

// The target as the new file's model. Only a regular file, directly or
// through symbolic links, or nothing (a dangling link counts as nothing: the
// link is replaced, as a link to a file is), may be replaced: renaming over
// a device, FIFO or socket would destroy the node, and over a link to a
// directory would cut off everything reached through it.
Model examineTarget(const NativePath& modelPath) {
  Model model;
  struct stat entry {};
  if (::lstat(modelPath.c_str(), &entry) != 0) return model;
  if (S_ISLNK(entry.st_mode)) {
    if (::stat(modelPath.c_str(), &model.status) != 0) {
      if (errno == ENOENT) return model;
      failFileOperation(replaceFailedMessage, modelPath);  // a loop, or cannot look
    }
    if (!S_ISREG(model.status.st_mode)) {
      failFileOperation(replaceFailedMessage, modelPath,
                        "it is a symbolic link to something that is not a regular file");
    }
  } else if (!S_ISREG(entry.st_mode)) {
    failFileOperation(replaceFailedMessage, modelPath, "it is not a regular file");
  } else {
    model.status = entry;
  }
  model.exists = true;
  model.acl = readAccessAcl(modelPath);
  return model;
}

mode_t currentUmask() noexcept {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

}  // namespace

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
  const int found =
      atB == FinalLink::follow ? ::stat(b.c_str(), &second) : ::lstat(b.c_str(), &second);
  return ::stat(a.c_str(), &first) == 0 && found == 0 && sameFile(first, second);
}

TemporaryFile::~TemporaryFile() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  const int directory = static_cast<int>(directory_);
  if (!moved_) {
    // Not moved: remove the file while the lock still keeps other installers
    // out, and only if the name is still ours.
    const TerminatingSignalsBlocked blocked;
    const NativePath::size_type slash = path_.find_last_of('/');
    const char* leaf = path_.c_str() + (slash == NativePath::npos ? 0 : slash + 1);
    if (entryRefersTo(directory, leaf, fd)) ::unlinkat(directory, leaf, 0);
    disarm();
  }
  ::close(fd);
  if (directory >= 0) ::close(directory);
}

TemporaryFile writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                               const NativePath& modelPath) {
  const Model model = examineTarget(modelPath);
  const PathParts parts = splitPath(temporaryPath);
  // Everything below works relative to this descriptor, so the write, the
  // move and any cleanup follow the directory if it is renamed meanwhile.
  FileDescriptor directory = openDirectory(parts.directory);
  if (!directory.valid()) failFileOperation(createFailedMessage, temporaryPath);
  if (directoryRefusesMoves(directory.get())) {
    failFileOperation(replaceFailedMessage, parts.directory,
                      "the directory is append-only or immutable: nothing in it can be replaced");
  }
  {
    // The handler's copy of the leaf, sized now so arming it needs no
    // memory; a reallocation must not pull it from under an armed handler.
    const TerminatingSignalsBlocked blocked;
    armedLeafStorage.reserve(parts.leaf.size());
    armedLeaf = armedLeafStorage.c_str();
  }

  Movers movers;
  struct stat directoryStatus {};
  if (model.exists && ::fstat(directory.get(), &directoryStatus) == 0 &&
      (directoryStatus.st_mode & S_ISVTX) != 0) {
    movers = {true, model.status.st_uid, directoryStatus.st_uid};
  }
  FileDescriptor claimed = claimTemporaryFile(temporaryPath, directory.get(), parts.leaf, movers);
  const int fd = claimed.get();
  TemporaryFile file(temporaryPath, claimed.release(), directory.release());

  std::uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failFileOperation(writeFailedMessage, temporaryPath);
    done += static_cast<std::uint64_t>(n);
  }

  // The final owner, group, mode and ACL, only now: until here the file was
  // 0600, so its owner could always open it, and a probe could tell it from
  // a leftover whatever the target's mode. Keep the application's metadata
  // across an update (losing the executable bit, or the group's access, is
  // the classic self-updater bug); a new application gets 0777 less the
  // umask, as a linker's output would. Setuid/setgid are never carried over.
  if (model.exists) {
    // Owner and group before the mode: chown may clear mode bits. A caller
    // who may not give the file away (EPERM: not root; EINVAL: an owner this
    // user namespace cannot name) may still be able to set the group, if it
    // is one of theirs; otherwise the file stays theirs. Any other failure
    // (an I/O error, the owner's quota) fails the install: the application
    // would silently change hands, and its owner could lose access to it.
    if (::fchown(fd, model.status.st_uid, model.status.st_gid) != 0) {
      if (errno != EPERM && errno != EINVAL) failFileOperation(createFailedMessage, temporaryPath);
      if (::fchown(fd, static_cast<uid_t>(-1), model.status.st_gid) != 0) {
        // Not one of the caller's groups: the file keeps the caller's own.
      }
    }
    if (::fchmod(fd, model.status.st_mode & 0777) != 0 || !writeAccessAcl(fd, model.acl)) {
      failFileOperation(createFailedMessage, temporaryPath);
    }
  } else if (::fchmod(fd, 0777 & ~currentUmask()) != 0) {
    failFileOperation(createFailedMessage, temporaryPath);
  }

  // One fsync, never retried: after a failed fsync the kernel may have
  // dropped the dirty pages, so a second call can report success for data
  // that never reached the disk. It covers the metadata set above.
  if (::fsync(fd) != 0) failFileOperation(writeFailedMessage, temporaryPath);
  // The descriptor stays open: it holds the lock until the move is durable.
  return file;
}

void replaceFile(TemporaryFile&& file, const NativePath& targetPath) {
  TemporaryFile held = std::move(file);
  const int fd = static_cast<int>(held.handle());
  const PathParts from = splitPath(held.path());
  const PathParts to = splitPath(targetPath);
  // The temporary file lies in the target's directory: the one descriptor
  // serves both, so a renamed directory moves with the install. A target
  // elsewhere (only ever asked for directly) gets its own.
  FileDescriptor other;
  int toDirectory = static_cast<int>(held.directory());
  if (to.directory != from.directory) {
    other = openDirectory(to.directory);
    if (!other.valid()) failFileOperation(replaceFailedMessage, targetPath);
    toDirectory = other.get();
  }

  // A signal waits until the move is durable: from the rename on there is no
  // temporary file left to remove, and the target is whole.
  const TerminatingSignalsBlocked blocked;
  const int directory = static_cast<int>(held.directory());
  const char* leaf = from.leaf.c_str();
  const auto nameLost = [&] { throw TemporaryNameLost(held.path()); };
  // Installers keep out of a held file, but a probe that judged an earlier
  // file under the temporary name a leftover may remove the name a moment
  // late, after this installer took it, and someone may put a new file
  // there. So the file is not moved by that name: it is first given a second
  // name from its descriptor, which can only ever be this very file, and
  // that name is moved. Checking the name and then renaming it would leave
  // a moment in which a file put there meanwhile (another installer's,
  // empty) was moved in this installer's name.
  struct stat self {};
  if (::fstat(fd, &self) != 0) failFileOperation(replaceFailedMessage, held.path());
  // No name left: nothing can give it one. Nothing was moved; write again.
  if (self.st_nlink == 0) nameLost();
  char moveLink[NAME_MAX + 1];
  int linkError = ENAMETOOLONG;
  if (moveLinkName(leaf, self, moveLink)) {
    // Through /proc, which any user may; without /proc, the descriptor
    // itself, which needs CAP_DAC_READ_SEARCH.
    char viaProc[40];
    std::snprintf(viaProc, sizeof viaProc, "/proc/self/fd/%d", fd);
    linkError =
        ::linkat(AT_FDCWD, viaProc, directory, moveLink, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
#ifdef AT_EMPTY_PATH
    if (linkError == ENOENT && ::linkat(fd, "", directory, moveLink, AT_EMPTY_PATH) == 0) {
      linkError = 0;
    }
#endif
  }
  if (linkError == 0) {
    // The link is made by this installer and by no one else; the only way it
    // could name another file is a /proc that is not the kernel's (a mount
    // namespace that put something else there).
    if (!entryRefersTo(directory, moveLink, fd)) {
      ::unlinkat(directory, moveLink, 0);
      failFileOperation(replaceFailedMessage, held.path(),
                        "a second name made from its descriptor named another file");
    }
    if (::renameat(directory, moveLink, toDirectory, to.leaf.c_str()) != 0) {
      const int error = errno;
      // If the link cannot be removed, the temporary name stays too: a later
      // run's probe finds the link only through it.
      if (!removeIfStillOurs(directory, moveLink, fd)) held.markMoved();
      errno = error;
      failFileOperation(replaceFailedMessage, targetPath);
    }
    // The temporary name, if it is still this file's, is now just another
    // name of the new target. (Removed after the move, not before: a run
    // killed in between leaves it, and the next run's probe removes it, and
    // the move link with it.)
    if (!removeIfStillOurs(directory, leaf, fd)) {
      failFileOperation(replaceFailedMessage, held.path(),
                        "the new image is in place, but its temporary name could not be removed");
    }
  } else {
    // Its last name went meanwhile (linkat says ENOENT): write again.
    if (::fstat(fd, &self) == 0 && self.st_nlink == 0) nameLost();
    // Where no second name can be made (no hard links on this file system,
    // not permitted, no /proc, a name too long), the move goes by the
    // temporary name, after checking it is still this file's: only a probe
    // acting in that very moment could slip another file in. Not when
    // something merely stands at the link's name (EEXIST): anyone who can
    // write the directory could plant that, to bring back this very moment.
    const bool cannotLink = linkError == ENOENT || linkError == EPERM || linkError == EACCES ||
                            linkError == EXDEV || linkError == EMLINK ||
                            linkError == ENAMETOOLONG || linkError == ENOSYS ||
                            linkError == EINVAL || linkError == EOPNOTSUPP;
    if (!cannotLink) {
      errno = linkError;
      failFileOperation(replaceFailedMessage, targetPath);
    }
    if (!entryRefersTo(directory, leaf, fd)) nameLost();
    if (::renameat(directory, leaf, toDirectory, to.leaf.c_str()) != 0) {
      failFileOperation(replaceFailedMessage, targetPath);
    }
  }
  held.markMoved();
  disarm();
  // rename() changes only the directory entry; until the directory itself is
  // flushed, a power cut can bring back the old target. Some file systems
  // cannot sync a directory and say so with EINVAL or EBADF: nothing more can
  // be done there. Any other failure is reported, although the new image is
  // already in place by now.
  if (::fsync(toDirectory) != 0 && errno != EINVAL && errno != EBADF) {
    failFileOperation(replaceFailedMessage, targetPath);
  }
}

void deleteFileQuietly(const NativePath& path) noexcept {
  try {
    const PathParts parts = splitPath(path);
    const FileDescriptor directory = openDirectory(parts.directory);
    if (directory.valid()) probeAndRemove(directory.get(), parts.leaf.c_str());
  } catch (...) {
    // Out of memory splitting the path: nothing removed, which is allowed.
  }
}

}  // namespace qev

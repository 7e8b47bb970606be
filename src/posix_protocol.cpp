// POSIX file layer, part 3: the claim / probe / move protocol (contract in
// posix_protocol.h and on TemporaryFile in file_ops.h).
#include "posix_protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "posix_seam.h"
#include "posix_signals.h"

namespace qev::posix {

namespace {
std::atomic<StepHook> stepHook{nullptr};
}  // namespace

StepHook setStepHook(StepHook hook) noexcept { return stepHook.exchange(hook); }

int reachStep(Step step) noexcept {
  const StepHook hook = stepHook.load();
  return hook ? hook(step) : 0;
}

namespace {

// The second name of the file with inode `inode` whose temporary name is
// `leaf`: "<leaf>.<inode>", the leaf cut short so that the whole fits in
// `limit` bytes. Unique while the file lives (no two files share an inode
// number), so no other installer ever makes or removes it, and a probe or a
// scan that finds the file can name it too.
bool moveLinkName(const char* leaf, ino_t inode, long limit, char (&name)[NAME_MAX + 1]) noexcept {
  char suffix[32];
  const int suffixLength =
      std::snprintf(suffix, sizeof suffix, ".%llu", static_cast<unsigned long long>(inode));
  const std::size_t room = static_cast<std::size_t>(std::min<long>(limit, NAME_MAX));
  if (suffixLength <= 0 || static_cast<std::size_t>(suffixLength) >= room) return false;
  const std::size_t keep =
      std::min(std::strlen(leaf), room - static_cast<std::size_t>(suffixLength));
  std::memcpy(name, leaf, keep);
  std::memcpy(name + keep, suffix, static_cast<std::size_t>(suffixLength) + 1);
  return true;
}

enum class Probe { removed, held, refused };

struct ProbeResult {
  Probe outcome;
  int error = 0;                 // errno behind `refused` or behind a wait
  const char* reason = nullptr;  // for `refused` without an errno
};

// Opens the regular file at `name` for a probe and takes a read lock on it:
// read-only, it needs only read access; a read lock coexists with any
// reader's locks and conflicts only with an installer's write lock.
// O_NONBLOCK so that nothing can make the open wait; O_NOFOLLOW because the
// entry may have become a link since it was looked at. `entry` is what
// fstatat showed at the name; a file that is no longer it is "removed" (look
// again).
struct Probed {
  enum class Verdict { decided, leftover, noMover };
  FileDescriptor file;
  ProbeResult result;  // when `decided`
  Verdict verdict = Verdict::decided;
};
Probed openAndLock(int directory, const char* name, const struct stat& entry,
                   const Movers& movers) noexcept {
  Probed probed{FileDescriptor(::openat(directory, name,
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)),
                {Probe::removed}};
  if (!probed.file.valid()) {
    if (errno == ENOENT || errno == ELOOP) return probed;  // changed: look again
    // EACCES above all: a file this user cannot read cannot be shown to be a
    // leftover, and may be another user's live install.
    probed.result = {Probe::refused, errno};
    return probed;
  }
  reachStep(Step::probeOpened);
  struct stat opened {};
  if (::fstat(probed.file.get(), &opened) != 0) {
    probed.result = {Probe::refused, errno};
    return probed;
  }
  if (!S_ISREG(opened.st_mode) || !sameFile(opened, entry)) return probed;
  switch (tryLock(probed.file.get(), F_RDLCK)) {
    case LockResult::held:
      // Held, but by no one who could ever complete an install here: its
      // name may go (if this user may remove it), never its holder's data.
      if (movers.mayMove(opened.st_uid)) {
        probed.result = {Probe::held, EAGAIN};
      } else {
        probed.verdict = Probed::Verdict::noMover;
      }
      return probed;
    case LockResult::unknown:
      probed.result = {Probe::held, errno};
      return probed;
    case LockResult::locked:
    case LockResult::unsupported:
      break;
  }
  // While the read lock is held no installer can lock this file, and one
  // that created it and has not locked it yet will fail to and start again.
  // The name must still refer to it, else it changed under us: look again.
  if (compareEntry(directory, name, probed.file.get()) == Entry::same) {
    probed.verdict = Probed::Verdict::leftover;
  }
  return probed;
}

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

  Probed probed = openAndLock(directory, leaf, entry, movers);
  if (probed.verdict == Probed::Verdict::noMover) return removeName();
  if (probed.verdict != Probed::Verdict::leftover) return probed.result;
  reachStep(Step::probeLocked);
  // An installer killed in the moment of its move may also have left the
  // file's second name. It goes first: the temporary name is the quickest
  // way a later run finds it, so if it cannot be removed, neither is that
  // name.
  char moveLink[NAME_MAX + 1];
  if (moveLinkName(leaf, entry.st_ino, nameMax(directory), moveLink) &&
      !removeIfStillOurs(directory, moveLink, probed.file.get())) {
    return {Probe::refused, errno};
  }
  return removeName();
}

// A failure of the claim: `probe` says why.
[[noreturn]] void failClaim(const NativePath& path, const ProbeResult& probe) {
  if (probe.error > 0) {
    errno = probe.error;
    failFileOperation(createFailedMessage, path);
  }
  failFileOperation(createFailedMessage, path, probe.reason);
}

// Creates the file exclusively, 0600 exactly: a umask that takes the owner's
// read bit (0477) would otherwise make it a file its own user's next
// installer cannot probe. The umask is the process's, restored at once; the
// caller has the signals blocked.
FileDescriptor createExclusively(int directory, const char* leaf) noexcept {
  const mode_t mask = ::umask(077);
  // O_EXCL | O_NOFOLLOW: a new inode, never an existing file or a link
  // planted at this predictable name. O_RDWR: the lock needs write access.
  FileDescriptor file(
      ::openat(directory, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const int error = errno;
  ::umask(mask);
  errno = error;
  return file;
}

}  // namespace

FileDescriptor claimTemporaryFile(const NativePath& path, int directory, const char* leaf,
                                  const Movers& movers) {
  prepareSignalHandling();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(temporaryFileWaitSeconds);
  for (;;) {
    {
      const TerminatingSignalsBlocked blocked;  // the file never exists unrecorded
      FileDescriptor file = createExclusively(directory, leaf);
      if (file.valid()) {
        // A directory's default ACL can still have narrowed the mode.
        ::fchmod(file.get(), 0600);
        reachStep(Step::created);
        const LockResult lock = tryLock(file.get(), F_WRLCK);
        if (lock == LockResult::unknown) {
          // No lock, and no way to know another installer could not barge
          // in: this file is ours alone, so remove it and give up.
          const int error = errno;
          removeIfStillOurs(directory, leaf, file.get());
          errno = error;
          failFileOperation(createFailedMessage, path);
        }
        // Held: a probe got to the fresh file first and will remove it.
        // Locked, but the name has gone: a probe removed it before we
        // locked. Either way it is not ours to write; start again. (A file
        // system without locks is used unlocked, as the best it allows.)
        if (lock != LockResult::held && compareEntry(directory, leaf, file.get()) == Entry::same &&
            arm(directory, leaf, file.get())) {
          reachStep(Step::claimed);
          return file;
        }
        // A race lost to a probe is over at once; only a reader locking
        // every fresh file could repeat it, and the deadline bounds that.
        if (std::chrono::steady_clock::now() < deadline) continue;
        failFileOperation(createFailedMessage, path, "another process kept locking the new file");
      }
      if (errno == ENAMETOOLONG) {
        failFileOperation(createFailedMessage, path, temporaryNameTooLongReason);
      }
      if (errno != EEXIST) failFileOperation(createFailedMessage, path);
    }
    const ProbeResult probe = probeAndRemove(directory, leaf, movers);
    switch (probe.outcome) {
      case Probe::removed:
        continue;
      case Probe::refused:
        failClaim(path, probe);
      case Probe::held:
        if (std::chrono::steady_clock::now() >= deadline) {
          if (probe.error != EAGAIN) failClaim(path, probe);
          failFileOperation(createFailedMessage, path, "another installer is still writing it");
        }
        reachStep(Step::waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
    }
  }
}

void removeOrphanedMoveLinks(int directory, const char* leaf) noexcept {
  // A descriptor of its own to list with: readdir moves its offset.
  FileDescriptor listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;  // a write-and-search-only directory cannot be listed
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing.get()), ::closedir);
  if (!entries) return;
  listing.release();
  const long limit = nameMax(directory);
  while (const dirent* found = ::readdir(entries.get())) {
    const char* name = found->d_name;
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot[1] == '\0' || dot[1] == '0') continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long inode = std::strtoull(dot + 1, &end, 10);
    if (errno != 0 || *end != '\0') continue;
    char expected[NAME_MAX + 1];
    if (!moveLinkName(leaf, static_cast<ino_t>(inode), limit, expected) ||
        std::strcmp(expected, name) != 0) {
      continue;
    }
    // Only the very file the name was made for (its inode number is in the
    // name), unlocked: no installer holds it, so none is about to move it.
    // Removing the name while this descriptor keeps the inode alive means no
    // new file can take that number, and so that name, meanwhile.
    struct stat entry {};
    if (::fstatat(directory, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode) ||
        entry.st_ino != static_cast<ino_t>(inode)) {
      continue;
    }
    FileDescriptor file(
        ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !sameFile(opened, entry)) continue;
    // On a file system without locks an orphan cannot be told from a live
    // move: left alone.
    if (tryLock(file.get(), F_RDLCK) != LockResult::locked) continue;
    removeIfStillOurs(directory, name, file.get());
  }
}

void removeIfLeftover(int directory, const char* leaf) noexcept { probeAndRemove(directory, leaf); }

namespace {

// Where no hard link can be made: a file system without them (FAT, exFAT),
// no /proc and no CAP_DAC_READ_SEARCH, too many links. Not when something
// merely stands at the second name (EEXIST): anyone who can write the
// directory could plant that.
bool cannotLink(int error) noexcept {
  return error == ENOENT || error == EPERM || error == EACCES || error == EXDEV ||
         error == EMLINK || error == ENAMETOOLONG || error == ENOSYS || error == EINVAL ||
         error == EOPNOTSUPP;
}

// Makes `second` another name of the file open as `fd` (0, or the errno).
int linkFromDescriptor(int fd, int directory, const char* second) noexcept {
  if (const int injected = reachStep(Step::beforeLink)) return injected;
  // Through /proc, which any user may; without /proc, the descriptor itself,
  // which needs CAP_DAC_READ_SEARCH.
  char viaProc[40];
  std::snprintf(viaProc, sizeof viaProc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, viaProc, directory, second, AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
#ifdef AT_EMPTY_PATH
  // Its error is the one that counts: EEXIST there is a planted name, not
  // "no /proc".
  if (error == ENOENT) error = ::linkat(fd, "", directory, second, AT_EMPTY_PATH) == 0 ? 0 : errno;
#endif
  return error;
}

// Flushes the directory that now holds the target. A directory opened
// O_PATH (no read permission) cannot be fsynced: the whole file system is,
// through the file's own descriptor. Some file systems cannot sync a
// directory and say so with EINVAL or EBADF: nothing more can be done there.
bool flushDirectory(int directory, int fd) noexcept {
#ifdef O_PATH
  const int flags = ::fcntl(directory, F_GETFL);
  if (flags != -1 && (flags & O_PATH) != 0) return ::syncfs(fd) == 0;
#endif
  return ::fsync(directory) == 0 || errno == EINVAL || errno == EBADF;
}

}  // namespace

void moveIntoPlace(TemporaryFile& held, const char* leaf, int toDirectory, const char* toLeaf,
                   const NativePath& targetPath) {
  const int fd = static_cast<int>(held.handle());
  const int directory = static_cast<int>(held.directory());
  const NativePath& path = held.path();
  const auto nameLost = [&] { throw TemporaryNameLost(path); };
  const auto fail = [&](const NativePath& which, const char* reason = nullptr) {
    if (reason) failFileOperation(replaceFailedMessage, which, reason);
    failFileOperation(replaceFailedMessage, which);
  };
  struct stat self {};
  if (::fstat(fd, &self) != 0) fail(path);
  // No name left: nothing can give it one. Nothing was moved; write again.
  if (self.st_nlink == 0) nameLost();
  char second[NAME_MAX + 1];
  if (!moveLinkName(leaf, self.st_ino, nameMax(directory), second)) {
    errno = ENAMETOOLONG;
    fail(path);
  }
  const int linkError = linkFromDescriptor(fd, directory, second);
  if (linkError == 0) {
    // Made by this installer and by no one else; the only way it could name
    // another file is a /proc that is not the kernel's (a mount namespace
    // that put something else there).
    if (compareEntry(directory, second, fd) != Entry::same) {
      ::unlinkat(directory, second, 0);
      fail(path, "a second name made from its descriptor named another file");
    }
    reachStep(Step::linked);
    if (::renameat(directory, second, toDirectory, toLeaf) != 0) {
      const int error = errno;
      // If the link cannot be removed, the temporary name stays too: the
      // quickest way a later run finds it.
      if (!removeIfStillOurs(directory, second, fd)) held.markMoved();
      errno = error;
      fail(targetPath);
    }
    held.markMoved();
    reachStep(Step::renamed);
    // The temporary name, if it is still this file's, is now just another
    // name of the new target. (Removed after the move, not before: a run
    // killed in between leaves it, and the next run's probe removes it.)
    if (!removeIfStillOurs(directory, leaf, fd)) {
      fail(path, "the new image is in place, but its temporary name could not be removed");
    }
    reachStep(Step::temporaryRemoved);
  } else {
    if (linkError == ENOENT && ::fstat(fd, &self) == 0 && self.st_nlink == 0) nameLost();
    if (!cannotLink(linkError)) {
      errno = linkError;
      fail(targetPath);
    }
    // No link: the temporary name itself becomes the second name. Whatever
    // stood at the temporary name is taken; only once it sits under a name
    // no one else makes is it checked to be this installer's own file, and
    // only then moved over the target.
    if (renameNoReplace(directory, leaf, directory, second) != 0) {
      if (errno == ENOENT && ::fstat(fd, &self) == 0 && self.st_nlink == 0) nameLost();
      fail(path);
    }
    held.markMoved();  // the temporary name is no longer this file's
    reachStep(Step::linked);
    const Entry taken = compareEntry(directory, second, fd);
    if (taken != Entry::same) {
      // Another installer's fresh file, put there after a late probe removed
      // this one's name: give its name back, or failing that take it away
      // (its installer then finds its file nameless and writes again).
      if (taken == Entry::other && renameNoReplace(directory, second, directory, leaf) != 0) {
        ::unlinkat(directory, second, 0);
      }
      if (::fstat(fd, &self) == 0 && self.st_nlink == 0) nameLost();
      fail(path, "the temporary name was taken over");
    }
    if (::renameat(directory, second, toDirectory, toLeaf) != 0) {
      const int error = errno;
      removeIfStillOurs(directory, second, fd);  // else a later claim's scan removes it
      errno = error;
      fail(targetPath);
    }
    reachStep(Step::renamed);
  }
  // Orphans left by a run killed since this one's claim go too (and become
  // durable with the move).
  removeOrphanedMoveLinks(directory, leaf);
  // rename() changes only the directory entry; until the directory itself is
  // flushed, a power cut can bring back the old target. A failure here is
  // reported, although the new image is already in place by now.
  if (!flushDirectory(toDirectory, fd)) fail(targetPath);
  reachStep(Step::directoryFlushed);
}

}  // namespace qev::posix

// POSIX file layer, part 1: descriptors and system-call wrappers (contract in
// posix_descriptor.h).
#include "posix_descriptor.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2 and RENAME_NOREPLACE (glibc 2.28+)
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>  // FS_IOC_GETFLAGS and the append-only/immutable flags
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <climits>

namespace qev::posix {

// A failed close is never retried: on Linux the descriptor is gone either
// way, and a retry could close a descriptor another part of the process has
// just been given. errno is kept, so a failure can close its descriptor
// before it reports.
void FileDescriptor::closeQuietly() noexcept {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(std::exchange(fd_, -1));
    errno = saved;
  }
}

Entry compareEntry(int directory, const char* leaf, int fd) noexcept {
  struct stat byName {};
  struct stat byDescriptor {};
  if (::fstatat(directory, leaf, &byName, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Entry::absent : Entry::unknown;
  }
  if (::fstat(fd, &byDescriptor) != 0) return Entry::unknown;
  return sameFile(byName, byDescriptor) ? Entry::same : Entry::other;
}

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

PathParts splitPath(const NativePath& path) {
  const auto slash = path.find_last_of('/');
  if (slash == NativePath::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

FileDescriptor openDirectory(const NativePath& path) noexcept {
  FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#ifdef O_PATH
  // No read permission: names can still be made, renamed and removed in it
  // (cp and mv work there), which is all the install needs.
  if (!directory.valid() && errno == EACCES) {
    directory = FileDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
#endif
  return directory;
}

long nameMax(int directory) noexcept {
  const long limit = ::fpathconf(directory, _PC_NAME_MAX);
  return limit > 0 ? limit : NAME_MAX;
}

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

int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) noexcept {
#ifdef RENAME_NOREPLACE
  if (::renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE) == 0) return 0;
  // Only "not supported here" falls through to the checked rename.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  struct stat existing {};
  if (::fstatat(toDirectory, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(fromDirectory, from, toDirectory, to);
}

// Open file description locks where the system has them: a classic fcntl
// lock belongs to the process and vanishes when it closes any other
// descriptor of the file. Only errors that say "this file system has no
// locks" count as unsupported; anything else we cannot interpret (ENOLCK from
// a lock service that is down) is reported as unknown, which callers treat
// like a held lock: a file that might be a live installer's is never deleted.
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

}  // namespace qev::posix

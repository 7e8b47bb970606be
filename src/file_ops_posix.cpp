// POSIX file layer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "file_ops.h"

namespace qev {
namespace {

// Owns one file descriptor; closes it on every path unless closed explicitly.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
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

// The directory that holds `path`, as open() understands it.
NativePath parentDirectory(const NativePath& path) {
  const auto slash = path.find_last_of('/');
  if (slash == NativePath::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

PackageImage readWholeFile(const NativePath& path, std::uint64_t maxSize) {
  // O_NONBLOCK: a FIFO or device planted at the package path must never
  // block the installer in open(); it is rejected below as not a file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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

void writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                      const NativePath& modelPath) {
  // The temporary name is predictable, so something may already stand there:
  // a stale file from a crashed run, or a symlink or hard link planted on
  // purpose. Opening it with O_TRUNC would write through the link (into the
  // target itself, for a hard link). Removing the entry and creating a new
  // inode with O_EXCL | O_NOFOLLOW gives "create or truncate" with exclusive
  // access and no way to be redirected.
  ::unlink(temporaryPath.c_str());

  // Keep the application's permission bits across an update (losing the
  // executable bit is the classic self-updater bug). A new application gets
  // 0777 less the umask, as a linker's output would. Setuid/setgid are never
  // carried over.
  struct stat model {};
  const bool keepMode = ::stat(modelPath.c_str(), &model) == 0 && S_ISREG(model.st_mode);

  FileDescriptor file(::open(temporaryPath.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             keepMode ? 0600 : 0777));
  if (!file.valid()) failFileOperation(createFailedMessage);
  if (keepMode && ::fchmod(file.get(), model.st_mode & 0777) != 0) {
    failFileOperation(createFailedMessage);
  }

  std::uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failFileOperation(writeFailedMessage);
    done += static_cast<std::uint64_t>(n);
  }
  // One fsync, never retried: after a failed fsync the kernel may have
  // dropped the dirty pages, so a second call can report success for data
  // that never reached the disk.
  if (::fsync(file.get()) != 0) failFileOperation(writeFailedMessage);
  file.closeQuietly();
}

void replaceFile(const NativePath& temporaryPath, const NativePath& targetPath) {
  // Open the directory first, so that a directory we cannot flush stops the
  // install before the target is touched.
  FileDescriptor directory(
      ::open(parentDirectory(targetPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) failFileOperation(replaceFailedMessage);

  if (::rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
    failFileOperation(replaceFailedMessage);
  }
  // rename() changes only the directory entry; until the directory itself is
  // flushed, a power cut can bring back the old target. Some file systems
  // cannot sync a directory and say so with EINVAL or EBADF: nothing more can
  // be done there. Any other failure is reported, although the new image is
  // already in place by now.
  if (::fsync(directory.get()) != 0 && errno != EINVAL && errno != EBADF) {
    failFileOperation(replaceFailedMessage);
  }
}

void deleteFileQuietly(const NativePath& path) noexcept { ::unlink(path.c_str()); }

// flock, not fcntl locks: an fcntl lock would be dropped as soon as the
// process closed any other descriptor of the directory (replaceFile opens
// and closes one). The kernel releases it if the process dies.
DirectoryLock::DirectoryLock(const NativePath& pathInDirectory) noexcept {
  try {
    FileDescriptor directory(
        ::open(parentDirectory(pathInDirectory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return;  // the operations themselves will report it
    int rc;
    while ((rc = ::flock(directory.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0) handle_ = directory.release();
  } catch (...) {
    // Out of memory forming the directory name: run unlocked.
  }
}

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace qev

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

// A file operation's failure: std::runtime_error with one of the messages
// above, nothing else.
[[noreturn]] inline void failFileOperation(const char* message) {
  throw std::runtime_error(message);
}

// "Invalid file size", with the size found, so that a caller reading a file
// that is not a package can say what was wrong in its own words.
class InvalidFileSize : public std::runtime_error {
 public:
  // `size` is -1 when the size could not be queried.
  explicit InvalidFileSize(std::int64_t size)
      : std::runtime_error(invalidFileSizeMessage), size_(size) {}
  std::int64_t size() const noexcept { return size_; }

 private:
  std::int64_t size_;
};

// A whole package file in memory: one contiguous, zero-filled block of
// exactly the file's size.
class PackageImage {
 public:
  PackageImage() = default;
  // calloc rather than new + memset: large blocks arrive as fresh zero pages,
  // so the memory is touched only once, by the read.
  explicit PackageImage(std::uint64_t size)
      : bytes_(size == 0 || size > SIZE_MAX
                   ? nullptr
                   : static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1))),
        size_(size) {
    if (size != 0 && !bytes_) throw std::bad_alloc();
  }

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::uint64_t size() const noexcept { return size_; }
  std::span<std::uint8_t> bytes() noexcept { return {data(), static_cast<std::size_t>(size_)}; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {data(), static_cast<std::size_t>(size_)};
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
  std::uint64_t size_ = 0;
};

// Reads a whole file of 1 to `maxSize` bytes. Messages: "Could not open
// file", "Invalid file size" (thrown as InvalidFileSize: the size query
// failed, or the size is 0 or above `maxSize`, checked before any read),
// "Could not read file". A `maxSize` above maxTransferSize counts as maxTransferSize.
PackageImage readWholeFile(const NativePath& path, std::uint64_t maxSize);

// How long claiming the temporary file waits for another installer that is
// working on the same target, before giving up with nothing changed.
inline constexpr int temporaryFileWaitSeconds = 20;

// The exit status of a process that a termination signal (SIGTERM, SIGINT,
// SIGHUP) ends while it holds a temporary file: the file is removed first.
inline constexpr int terminatedExitStatus = 1;

// The temporary file of one install, written and not yet moved. Made by
// writeFileDurably, consumed by replaceFile; destroying one that was not moved
// deletes the file (the caller's failure path then finds nothing to do).
//
// The lock between installers lives here. The temporary name is fixed and the
// move is by name: two installers of one target must never have their files
// under that name at once, or one's move could put the other's half-written
// file in place. The contract:
// - What is locked: the temporary file's own inode, not the name or the
//   directory. On POSIX it is an exclusive fcntl write lock (open file
//   description lock where the system has them), taken on the fresh file
//   before a byte is written and held until the move is durable.
// - Who can take it: a write lock needs a descriptor open for writing, so only
//   a process that may write the temporary file, which has the target's owner
//   and permission bits: someone who could change the target anyway. Readers
//   of the file or its directory (flock, shared or fcntl read locks) can never
//   stall an install.
// - Waiting: an installer that finds a file at the temporary name locks it too;
//   if it is held, it waits, polling, at most temporaryFileWaitSeconds, then
//   fails with "Could not create file" and nothing changed. A file it can lock
//   and that the name still refers to is a leftover: it is deleted, and the
//   installer starts afresh.
// - Not re-entrant: a second claim of the same name in one process waits for
//   the first and then fails. Released when this object is destroyed or the
//   process dies (the kernel drops the lock).
// - On Windows there is no lock: share mode 0 keeps every other opener out of
//   the file while it is written.
class TemporaryFile {
 public:
  TemporaryFile(NativePath path, std::intptr_t handle) noexcept
      : path_(std::move(path)), handle_(handle) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)),
        handle_(std::exchange(other.handle_, -1)),
        moved_(std::exchange(other.moved_, true)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const NativePath& path() const noexcept { return path_; }
  std::intptr_t handle() const noexcept { return handle_; }
  void markMoved() noexcept { moved_ = true; }

 private:
  NativePath path_;
  std::intptr_t handle_ = -1;  // POSIX: the open, locked descriptor
  bool moved_ = false;
};

// Creates `temporaryPath` afresh with exclusive access (whatever stood at the
// name, a leftover or a planted link, is removed, never written through),
// writes all of `bytes` (on Windows, more than maxTransferSize fail rather
// than being cut short) and forces them to stable storage. Where the platform
// has them, the new file takes the owner, group and permission bits of
// `modelPath` when that file exists, as far as the system permits (never
// setuid or setgid). A `modelPath` that exists and is neither a regular file
// nor a symbolic link (a device, a FIFO, a socket, a directory) is refused
// before anything is created: "Could not replace application". Otherwise
// messages: "Could not create file", "Could not finish writing file".
TemporaryFile writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                               const NativePath& modelPath);

// Moves the temporary file over `targetPath` in one step, durably. Message:
// "Could not replace application".
void replaceFile(TemporaryFile&& file, const NativePath& targetPath);

// Deletes the file if it can; never fails. A temporary file that another
// installer holds (see TemporaryFile) is left to that installer.
void deleteFileQuietly(const NativePath& path) noexcept;

}  // namespace qev

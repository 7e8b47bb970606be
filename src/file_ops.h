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

// Creates `temporaryPath` afresh with exclusive access, writes all of `bytes`
// (on Windows, more than maxTransferSize fail rather than being cut short), forces them to stable
// storage and closes the file. Where the platform has permission bits, the new file takes those of
// `modelPath` when that file exists. Messages: "Could not create file", "Could not finish writing
// file". A partly written file is left for the caller to delete.
void writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                      const NativePath& modelPath);

// Moves `temporaryPath` over `targetPath` in one step, durably. Message:
// "Could not replace application".
void replaceFile(const NativePath& temporaryPath, const NativePath& targetPath);

// Deletes the file if it can; never fails.
void deleteFileQuietly(const NativePath& path) noexcept;

// Serialises installers that work in one directory. The temporary file has a
// fixed name, and the move is by name: without this, a second installer could
// replace the temporary file between another's write and its move, and that
// move would then put the second one's half-written file in place. Hold it
// from before the temporary file is created until the move is durable, and
// while deleting a temporary file after a failure. Waits while another
// process holds it; where the platform cannot lock, it holds nothing.
class DirectoryLock {
 public:
  explicit DirectoryLock(const NativePath& pathInDirectory) noexcept;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace qev

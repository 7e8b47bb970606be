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
#include <string>

namespace qev {

// Paths exactly as the platform's entry point delivers them: UTF-16 on
// Windows, bytes on POSIX.
using NativeChar = std::filesystem::path::value_type;
using NativePath = std::filesystem::path::string_type;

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

 private:
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
  std::uint64_t size_ = 0;
};

// Reads the whole package. Messages: "Could not open file", "Invalid file
// size" (size 0 or above 268,435,456 bytes, checked before any read),
// "Could not read file".
PackageImage readWholeFile(const NativePath& packagePath);

// Creates `temporaryPath` afresh with exclusive access, writes all `length`
// bytes, forces them to stable storage and closes the file. Where the
// platform has permission bits, the new file takes those of `modelPath` when
// that file exists. Messages: "Could not create file", "Could not finish
// writing file". A partly written file is left for the caller to delete.
void writeFileDurably(const NativePath& temporaryPath, const std::uint8_t* bytes,
                      std::uint64_t length, const NativePath& modelPath);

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

// Win32 file layer.
#include <windows.h>

#include <stdexcept>
#include <utility>

#include "file_ops.h"
#include "package_format.h"

namespace qev {
namespace {

// Owns one kernel handle; closes it on every path unless closed explicitly.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { closeQuietly(); }

  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

  void closeQuietly() noexcept {
    if (valid()) ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE handle_;
};

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

PackageImage readWholeFile(const NativePath& packagePath) {
  // FILE_SHARE_READ only: nobody may write or delete the package while it is
  // read, so the bytes validated are the bytes installed.
  Handle file(::CreateFileW(packagePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("Could not open file");

  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > maxPackageSize) {
    fail("Invalid file size");
  }

  PackageImage image(static_cast<std::uint64_t>(size.QuadPart));
  // The size limit keeps the count within one DWORD, so one call reads it all.
  const DWORD wanted = static_cast<DWORD>(image.size());
  DWORD got = 0;
  if (!::ReadFile(file.get(), image.data(), wanted, &got, nullptr) || got != wanted) {
    fail("Could not read file");
  }
  file.closeQuietly();
  return image;
}

// Windows has no permission bits to carry over; the new file inherits the
// directory's ACL, as the old one did.
void writeFileDurably(const NativePath& temporaryPath, const std::uint8_t* bytes,
                      std::uint64_t length, const NativePath& /*modelPath*/) {
  // Share mode 0: nobody else may open the file while it is being written.
  Handle file(::CreateFileW(temporaryPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("Could not create file");

  // One WriteFile takes a DWORD count; the package limit keeps every image
  // within it, and anything longer must not be silently cut short.
  if (length > maxPackageSize) fail("Could not finish writing file");
  const DWORD wanted = static_cast<DWORD>(length);
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes, wanted, &written, nullptr) || written != wanted) {
    fail("Could not finish writing file");
  }
  // Forces the data and the file's metadata to the device before the move,
  // so the name can never point at an image that is not yet on disk.
  if (!::FlushFileBuffers(file.get())) fail("Could not finish writing file");
  file.closeQuietly();
}

void replaceFile(const NativePath& temporaryPath, const NativePath& targetPath) {
  // MOVEFILE_WRITE_THROUGH: return only once the move is on disk. No
  // MOVEFILE_COPY_ALLOWED: the temporary file is in the target's directory,
  // and a copy would not be a single-step replace.
  if (!::MoveFileExW(temporaryPath.c_str(), targetPath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("Could not replace application");
  }
}

void deleteFileQuietly(const NativePath& path) noexcept { ::DeleteFileW(path.c_str()); }

// Windows relies on the share modes alone: the temporary file cannot be
// opened by anyone while it is written.
DirectoryLock::DirectoryLock(const NativePath& /*pathInDirectory*/) noexcept {}
DirectoryLock::~DirectoryLock() = default;

}  // namespace qev

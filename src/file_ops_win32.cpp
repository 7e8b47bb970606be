// Win32 file layer.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "file_ops.h"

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

// Whether the file at `path` has no name but this one. Attributes belong to
// the file, not the name: through a hard link planted at the temporary name,
// clearing them would change another file (a read-only system file, when run
// elevated).
bool hasSingleName(const NativePath& path) noexcept {
  // No access beyond attributes, every share mode: this open disturbs no one.
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return file.valid() && ::GetFileInformationByHandle(file.get(), &info) &&
         info.nNumberOfLinks == 1;
}

// Removes whatever file stands at `path`, if anything does. DeleteFileW
// refuses a read-only file, so a stale temporary file left read-only (or
// hidden or system) would block every later install and every failed run's
// cleanup: its attributes are cleared, then it is deleted, as long as no
// other file shares them (see hasSingleName; such a link stays, and the
// CREATE_NEW that follows fails rather than touch the other file). Other
// failures are ignored: "not found" is the usual case, and anything still
// there makes the CREATE_NEW fail.
void removeFileQuietly(const NativePath& path) noexcept {
  if (::DeleteFileW(path.c_str()) || ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!hasSingleName(path)) return;
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(path.c_str());
}

}  // namespace

std::uint32_t lastSystemError() noexcept { return ::GetLastError(); }

namespace {

// UTF-16 to UTF-8, for messages. Invalid UTF-16 (a lone surrogate, which
// NTFS allows in names) becomes U+FFFD.
std::string toUtf8(const wchar_t* text, int length) {
  if (length == 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::string describeSystemError(std::uint32_t code) {
  // A fixed buffer: FORMAT_MESSAGE_ALLOCATE_BUFFER would need LocalFree, and
  // no system message comes near this length.
  wchar_t text[512];
  DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       text, static_cast<DWORD>(std::size(text)), nullptr);
  // The system ends its messages with a full stop and a line break.
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                        text[length - 1] == L' ' || text[length - 1] == L'.')) {
    --length;
  }
  if (length == 0) return "Unknown error";
  return toUtf8(text, static_cast<int>(length));
}

std::string displayPath(const NativePath& path) {
  return toUtf8(path.c_str(), static_cast<int>(path.size()));
}

PackageImage readWholeFile(const NativePath& path, std::uint64_t maxSize) {
  // FILE_SHARE_READ only: nobody may write or delete the package while it is
  // read, so the bytes validated are the bytes installed.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) failFileOperation(openFailedMessage, path);

  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) throw InvalidFileSize(path, -1, lastSystemError());
  // (std::min): windows.h defines a min macro.
  if (size.QuadPart <= 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > (std::min)(maxSize, maxTransferSize)) {
    throw InvalidFileSize(path, size.QuadPart);
  }

  PackageImage image(static_cast<std::uint64_t>(size.QuadPart));
  // The size check keeps the count within one DWORD, so one call reads it all.
  const DWORD wanted = static_cast<DWORD>(image.size());
  DWORD got = 0;
  if (!::ReadFile(file.get(), image.data(), wanted, &got, nullptr)) {
    failFileOperation(readFailedMessage, path);
  }
  if (got != wanted)
    failFileOperation(readFailedMessage, path, "the file shrank while it was read");
  file.closeQuietly();
  return image;
}

std::size_t readStandardInputSome(std::span<std::uint8_t> buffer) {
  // The raw handle, not the C runtime's stdin: no text-mode translation of
  // line ends or of Ctrl-Z.
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    failFileOperation(openFailedMessage, standardInputName());
  }
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>((std::min)(buffer.size(), std::size_t{1} << 20));
  if (!::ReadFile(input, buffer.data(), wanted, &got, nullptr)) {
    // The writer of a pipe closing its end is the end of the input.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    failFileOperation(readFailedMessage, standardInputName());
  }
  return got;
}

bool namesSameFile(const NativePath& a, const NativePath& b) noexcept {
  // No access beyond attributes, every share mode: this open disturbs no one.
  // Volume serial number and file index identify a file, whatever its name.
  const auto identify = [](const NativePath& path, BY_HANDLE_FILE_INFORMATION& info) {
    Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file.valid() && ::GetFileInformationByHandle(file.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return identify(a, first) && identify(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// Windows has no permission bits to carry over; the new file inherits the
// directory's ACL, as the old one did.
TemporaryFile writeFileDurably(const NativePath& temporaryPath, std::span<const std::uint8_t> bytes,
                               const NativePath& /*modelPath*/) {
  // The temporary name is predictable, and CREATE_ALWAYS would open and
  // truncate whatever was planted there: through a hard link, another file
  // (the target itself, or a system file when run elevated). So the name is
  // cleared first and the file created with CREATE_NEW, which never opens an
  // existing file: if anything reappears in between, creation fails.
  removeFileQuietly(temporaryPath);
  // Share mode 0: nobody else may open the file while it is being written.
  Handle file(::CreateFileW(temporaryPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) failFileOperation(createFailedMessage, temporaryPath);

  // One WriteFile takes a DWORD count; anything longer must not be silently
  // cut short.
  if (bytes.size() > maxTransferSize) {
    failFileOperation(writeFailedMessage, temporaryPath,
                      "the image is larger than one write can take");
  }
  const DWORD wanted = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), wanted, &written, nullptr)) {
    failFileOperation(writeFailedMessage, temporaryPath);
  }
  if (written != wanted)
    failFileOperation(writeFailedMessage, temporaryPath, "the write was cut short");
  // Forces the data and the file's metadata to the device before the move,
  // so the name can never point at an image that is not yet on disk.
  if (!::FlushFileBuffers(file.get())) failFileOperation(writeFailedMessage, temporaryPath);
  file.closeQuietly();
  // Closed before the move; from here on, not moving it deletes it. (A
  // failure above leaves the partial file to the caller's delete.)
  return TemporaryFile(temporaryPath, -1);
}

void replaceFile(TemporaryFile&& file, const NativePath& targetPath) {
  TemporaryFile held = std::move(file);
  const NativePath& temporaryPath = held.path();
  // MOVEFILE_WRITE_THROUGH: return only once the move is on disk. No
  // MOVEFILE_COPY_ALLOWED: the temporary file is in the target's directory,
  // and a copy would not be a single-step replace.
  if (!::MoveFileExW(temporaryPath.c_str(), targetPath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failFileOperation(replaceFailedMessage, targetPath);
  }
  held.markMoved();
}

void deleteFileQuietly(const NativePath& path) noexcept { removeFileQuietly(path); }

// Windows relies on the share modes alone: the temporary file cannot be
// opened by anyone while it is written, and it is closed before the move. A
// file that was not moved is deleted.
TemporaryFile::~TemporaryFile() {
  if (!moved_) removeFileQuietly(path_);
}

}  // namespace qev

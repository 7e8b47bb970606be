// Win32 file layer: reading a package whole, and how failures read to a
// person (the system's words, paths in UTF-8).
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "file_ops.h"
#include "file_ops_win32_internal.h"

namespace qev {

using win32::Handle;
using win32::isDiskFile;
using win32::notDiskFileReason;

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
  // A device ("CON") would be read from, or wait for input forever.
  if (!isDiskFile(file.get())) failFileOperation(openFailedMessage, path, notDiskFileReason);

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

void reportBrokenPipes() noexcept {}

}  // namespace qev

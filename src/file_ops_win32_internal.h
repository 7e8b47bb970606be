// What the two files of the Win32 file layer share: file_ops_win32.cpp (the
// operations) and file_ops_win32_names.cpp (what stands at the temporary
// name, and how it goes). Nothing outside the file layer includes this.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "file_ops.h"

namespace qev::win32 {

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
  HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// A Win32 call's string result, grown until it fits; empty on failure.
template <class Call>
inline std::wstring queryString(Call call) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = call(text.data(), static_cast<DWORD>(text.size()));
    if (length == 0) return {};
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.resize(length);
  }
}

// Every share mode: an open that disturbs no one.
inline constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Nothing is ever written to, or moved over, something that is not a file on
// a disk: a name such as "CON", "NUL" or "nul.txt" opens a device.
inline bool isDiskFile(HANDLE file) noexcept { return ::GetFileType(file) == FILE_TYPE_DISK; }

inline constexpr char notDiskFileReason[] = "not a file on a disk (a device name?)";

// Volume and file index: a file's identity, whatever its name. Wine's file
// index is the inode number, which a new file may reuse as soon as an old
// one is deleted: the creation time tells such files apart.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  DWORD createdHigh = 0;
  DWORD createdLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool identify(HANDLE file, FileIdentity& identity) noexcept;

// What `file`, opened by `path` without following a link, is: the file
// that the name's own directory entry stands for, or some other file. Under Wine a Unix symbolic
// link is followed even with FILE_FLAG_OPEN_REPARSE_POINT: the handle is
// then the file the link leads to. The system names the open
// file by its own path: the final path of the name's directory, with the
// name's last component, must be it. When either cannot be had, unknown:
// the caller takes the way that is safe for anything.
enum class OpenEntry { itself, elsewhere, unknown };
OpenEntry whatIsOpen(HANDLE file, const NativePath& path) noexcept;

// Marks the file open under `handle` for deletion; it goes when the last
// handle to it closes. Through the handle, never by name: no other opener can
// slip in between, and the name may already belong to someone else.
bool deleteOnClose(const Handle& handle) noexcept;

// The state of the temporary name after clearName.
enum class NameState {
  free,   // nothing there (any leftover was deleted)
  held,   // open by a process that keeps readers out: another installer
  busy,   // open by another process that does not share delete, or a delete
          // still pending: passes in a moment if other installers caused it
  stuck,  // something stays that is not ours to remove, or cannot be
};

// Clears the temporary name of whatever stands there and is not another
// installer's (see file_ops_win32_names.cpp). `removed`: the file an earlier
// call deleted, if any; on return, the file deleted now.
NameState clearName(const NativePath& path, std::optional<FileIdentity>& removed) noexcept;

// For a name that cannot be opened yet is taken (CREATE_NEW refuses it):
// under Wine, a symbolic link that leads nowhere. Replaces the entry itself,
// never anything it leads to.
NameState replaceName(const NativePath& path) noexcept;

// The reason given when something at the temporary name stays.
inline constexpr char cannotClearReason[] =
    "something at the temporary name cannot be removed (a link to a directory?)";

}  // namespace qev::win32
